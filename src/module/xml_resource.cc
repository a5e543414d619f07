/*
 * Looks up named strings in an XML document read from a resource archive, and reloads that
 * document when a process-wide generation counter moves. IncrementGeneration, registered as a
 * resource loader, only bumps the counter; the parsing happens in the next GetDocument call, under
 * the table's lock.
 */
#include "module/xml_resource.h"

#include <atomic>

#include "core/assert.h"
#include "core/text_conversion.h"
#include "file/file_object.h"
#include "module/module_archive.h"

namespace Common {
namespace {

std::atomic<uint32_t> g_generation{0};

void IncrementGeneration() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

} // namespace

// Starting one behind the counter makes the first GetDocument load. With the counter at 0 the
// subtraction wraps to 0xFFFFFFFF and registration moves the counter to 1; a second table starts
// at 0 against 1.
XmlResource::XmlResource(si_dir* archive, std::string member)
    : m_member(std::move(member)), m_archive(archive),
      m_generation(g_generation.load(std::memory_order_acquire) - 1) {
    // The first registration in the process moves the generation; every table then loads once.
    RegisterResourceLoader(&IncrementGeneration);
}

xml_node* XmlResource::GetDocument() {
    MutexLock guard(m_lock);
    const uint32_t generation = g_generation.load(std::memory_order_acquire);
    if (generation != m_generation) {
        std::unique_ptr<xml_node> root;
        std::unique_ptr<si_file> file = OpenResource(m_archive, m_member.c_str(), nullptr);
        if (file && !file->HasError()) {
            uint32_t line = 0, column = 0;
            // A document that breaks off is used as far as it was read.
            ParseXml(root, *file, line, column);
        }
        // Appended, not replaced, so strings handed out from an earlier document stay valid while
        // the table lives. When nothing was parsed, null is appended and the generation still
        // recorded, so no new attempt is made until the counter moves.
        m_documents.push_back(std::move(root));
        m_generation = generation;
    }
    return m_documents.empty() ? nullptr : m_documents.back().get();
}

const WChar* XmlResource::GetString(const char* name) {
    const xml_node* document = GetDocument();
    if (document == nullptr || name == nullptr) return nullptr;
    const WString wide = WidenBytes(name, std::char_traits<char>::length(name));
    for (const auto& child : document->children) {
        if (child->Name != "string") continue;
        // A string element must hold exactly one text piece; others are reported and skipped.
        if (child->Text.size() != 1) {
            SafeAssertFailed("(*iter)->Text.size() == 1", __FILE__, __LINE__);
            continue;
        }
        const auto attribute = child->attributes.find("name");
        if (attribute != child->attributes.end() && attribute->second == wide) return child->Text[0].c_str();
    }
    SafeAssertFailed("false", __FILE__, __LINE__);
    return nullptr;
}

std::unique_ptr<XmlResource> MakeXmlResource(si_dir* archive, const char* member) {
    auto table = std::make_unique<XmlResource>(archive, member != nullptr ? member : "");
    // This first load doubles as the check: a table without a document is dropped.
    if (table->GetDocument() == nullptr) return nullptr;
    return table;
}

const WChar* GetResourceString(const char* name) {
    // Made on first use and kept until exit; stays null when the archive has no such document.
    static XmlResource* const table = [] {
        std::unique_ptr<XmlResource> made = MakeXmlResource(GetModuleArchive(), "resource.xml");
        if (!made) SafeAssertFailed("ResourceLoader", __FILE__, __LINE__);
        return made.release();
    }();
    return table != nullptr ? table->GetString(name) : nullptr;
}

} // namespace Common
