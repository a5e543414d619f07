// XML text reader throughput (MB/s) on a document of a few MB, against expat parsing the same
// document into a comparable tree (names, attributes as UTF-16, text pieces between children).
//
//   formats_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <cstring>
#include <expat.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "file/file_object.h"
#include "formats/xml_node.h"

namespace {

// A configuration- and reply-like document: nested records with attributes, text with entities,
// indentation and some non-ASCII text; about 4 MB.
const std::string& Document() {
    // Built on the first call and kept, so both benchmarks parse the same bytes, and the fixed
    // seed repeats them from run to run. Each benchmark fetches the document before its timed
    // loop, which keeps the building out of the figures.
    static const std::string document = [] {
        std::mt19937 random(42);
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<servers>\n";
        int i = 0;
        // The size is tested only between records, so the text passes 4 MiB by less than one
        // record and no record is cut short.
        while (out.size() < 4 * 1024 * 1024) {
            out += "  <server id=\"" + std::to_string(i) + "\" kind=\"storage\" port=\"443\">\n";
            out += "    <host>node-" + std::to_string(random() % 1000) + ".region.example</host>\n";
            out += "    <name>Caf\xC3\xA9 &amp; data centre \xE2\x84\x96" + std::to_string(i) + "</name>\n";
            out += "    <description>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
                   "eiusmod tempor incididunt ut labore et dolore magna aliqua.</description>\n";
            out += "    <empty/>\n  </server>\n";
            ++i;
        }
        return out + "</servers>\n";
    }();
    return document;
}

// Keeps a reference, so the string must outlive it. The position only moves forward, which is why
// every iteration makes a new one.
class MemoryInput : public i_file {
public:
    explicit MemoryInput(const std::string& data) : m_data(data) {}
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        // The position never passes the size, so the subtraction cannot wrap. With 10 bytes left,
        // a request for 32768 gives 10 and the next one 0.
        read = std::min<uint64_t>(size, m_data.size() - m_position);
        std::memcpy(buffer, m_data.data() + m_position, read);
        m_position += read;
    }

private:
    const std::string& m_data;
    size_t m_position = 0;
};

void BM_ParseXml(benchmark::State& state) {
    const std::string& document = Document();
    for (auto _ : state) {
        MemoryInput input(document);
        std::unique_ptr<xml_node> root;
        uint32_t line = 0, column = 0;
        if (!ParseXml(root, input, line, column)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_ParseXml)->Unit(benchmark::kMillisecond);

// The same tree built from expat's events (expat reads from memory in 32 KiB pieces, like the
// reader does from its file).
struct ExpatBuilder {
    std::unique_ptr<xml_node> Root;
    // The open elements, innermost last. They are not owned here: the tree under Root holds them.
    std::vector<xml_node*> Stack;

    static void Start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<ExpatBuilder*>(data);
        auto node = std::make_unique<xml_node>(name);
        // Expat passes names and values alternately, ended by a null name, hence the step of two.
        for (const XML_Char** a = attributes; *a; a += 2)
            node->attributes.emplace(a[0], Common::Utf8ToUnicode(a[1]));
        // Taken before the move below, which leaves `node` empty.
        xml_node* raw = node.get();
        if (self->Stack.empty()) {
            self->Root = std::move(node);
        } else {
            xml_node* top = self->Stack.back();
            // The index is the parent's count of text pieces so far, not of characters.
            top->InsertChild(top->Text.size(), std::move(node));
        }
        self->Stack.push_back(raw);
    }
    static void End(void* data, const XML_Char*) { static_cast<ExpatBuilder*>(data)->Stack.pop_back(); }
    static void Text(void* data, const XML_Char* text, int length) {
        auto* self = static_cast<ExpatBuilder*>(data);
        if (self->Stack.empty()) return;
        Common::WString piece;
        Common::ConvertUtf8ToUnicode(piece, text, length);
        // Appended, not assigned: expat may report one run of text in several calls, for example
        // around `&amp;` or where a 32 KiB piece ends.
        self->Stack.back()->Text.back() += piece;
    }
};

void BM_ExpatTree(benchmark::State& state) {
    const std::string& document = Document();
    for (auto _ : state) {
        // A parser that has been given its final piece takes no more input, so each iteration
        // creates its own, and that cost is timed too.
        XML_Parser parser = XML_ParserCreate("UTF-8");
        ExpatBuilder builder;
        XML_SetUserData(parser, &builder);
        XML_SetElementHandler(parser, &ExpatBuilder::Start, &ExpatBuilder::End);
        XML_SetCharacterDataHandler(parser, &ExpatBuilder::Text);
        bool ok = true;
        // A piece may end inside a tag or a multi-byte character; expat carries the unfinished
        // part over to the next call.
        for (size_t at = 0; at < document.size() && ok; at += 32768) {
            const size_t n = std::min<size_t>(32768, document.size() - at);
            ok = XML_Parse(parser, document.data() + at, static_cast<int>(n), 0) == XML_STATUS_OK;
        }
        // The empty final call marks the end of the document, so that an element left open is
        // reported as an error.
        ok = ok && XML_Parse(parser, "", 0, 1) == XML_STATUS_OK;
        if (!ok) state.SkipWithError("expat failed");
        benchmark::DoNotOptimize(builder.Root);
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_ExpatTree)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
