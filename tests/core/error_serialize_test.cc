// The byte form of error chains: layout, round trips, and malformed input.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Common::Error;
using Common::ErrorField;
using Common::TraceLocation;
using Common::WString;

// Owns the returned array through the array form of unique_ptr, which frees it with delete[]. The
// check is not fatal because the ASSERT macros return without a value and cannot be used in a
// function that returns one.
Bytes Serialize(const Error& error) {
    uint32_t size = 0;
    std::unique_ptr<unsigned char[]> data(Error::Serialize(error, size));
    EXPECT_NE(data, nullptr);
    return Bytes(data.get(), data.get() + size);
}

Error Deserialize(const Bytes& bytes) { return Error::Deserialize(bytes.data(), bytes.size()); }

// Lists the codes from the outermost record to the innermost. Code 0 marks the end, since the
// reason of the last record is an empty error; the parameter is a copy, so the caller's error
// stays at its head.
std::vector<uint32_t> Codes(Error error) {
    std::vector<uint32_t> codes;
    for (; error.GetCode() != 0; error = error.GetReason()) codes.push_back(error.GetCode());
    return codes;
}

// One record: code, id, text, then raw field bytes and the end byte.
Bytes Record(uint32_t code, uint64_t id, const std::string& text, const Bytes& fields = {}) {
    Bytes out;
    // Least significant byte first: 0x640001 becomes 01 00 64 00. The shifts make this independent
    // of the machine's own byte order.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(code >> (8 * i)));
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(id >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    out.insert(out.end(), fields.begin(), fields.end());
    // The end byte stands where the next field's name would begin, so a reader sees an empty name.
    // The smallest record is thus 4 + 8 + 1 + 1 = 14 bytes.
    out.push_back(0);
    return out;
}

// Writes the name with its zero, one type byte, then the value as it is. The value has to bring
// its own ending: Text adds a zero, while Number always has 8 bytes and needs none. Type and value
// are not checked, which lets the tests build broken fields.
Bytes Field(const std::string& name, char type, const Bytes& value) {
    Bytes out(name.begin(), name.end());
    out.push_back(0);
    out.push_back(static_cast<unsigned char>(type));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Used for both 'A' and 'W' values, since wide texts travel as UTF-8 too. The bytes are not
// checked, so malformed UTF-8 can be passed in.
Bytes Text(const std::string& text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

Bytes Number(uint64_t value) {
    Bytes out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A chain with every field type and every record kind that carries data.
Error SampleChain() {
    const TraceLocation head{0x1111000000000010, "src/tool/main.cc", "Tool::Run", 16};
    Error error = Common::MakeFieldError(head, 0x640003, u"Text with \u00E9 and \U0001F600",
                                         {ErrorField::String("host", "example.com"),
                                          ErrorField::WideString("path", u"/d\u00E9j\u00E0/\U0001F600"),
                                          ErrorField::Unsigned("port", 0x1122334455667788),
                                          ErrorField::WideString("empty", u"")});
    Error middle(TraceLocation{0x2222000000000000, nullptr, nullptr, 0}, 0x40011, "narrow \x7F");
    // Adds a third record below `middle`, which holds the value in a number field named "code".
    // Attaching `middle` afterwards gives the chain head, middle, system record.
    middle.AddHResult(static_cast<int32_t>(0x80070002));
    error.AddReason(middle);
    return error;
}

TEST(ErrorSerializeTest, EmptyErrors) {
    // An empty error is just the lead byte, with no record after it.
    EXPECT_EQ(Serialize(Error()), Bytes{0x01});
    // A well-formed record behind any other first byte is not read either.
    const Bytes empties[] = {{},
                             {0x01},
                             {0x02},
                             {0x00},
                             {0x01, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0},
                             Concat({Bytes{0x02}, Record(0x7, 1, "x")}),
                             Concat({Bytes{0x00}, Record(0x7, 1, "x")})};
    for (const Bytes& bytes : empties) EXPECT_EQ(Deserialize(bytes).GetInfo(), nullptr);
    // A null pointer gives an empty error even when the size is not 0.
    EXPECT_EQ(Error::Deserialize(nullptr, 5).GetInfo(), nullptr);
}

TEST(ErrorSerializeTest, KnownBytes) {
    const Bytes bytes = {0x01, 0x01, 0x00, 0x64, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41,
                         0x00, 0x24, 0x6D, 0x6F, 0x64, 0x75, 0x6C, 0x65, 0x00, 0x41, 0x6D, 0x00, 0x00};
    const Error error = Deserialize(bytes);
    EXPECT_EQ(error.GetCode(), 0x640001u);
    EXPECT_EQ(error.GetLocation().Id, 0x1234u);
    EXPECT_EQ(error.GetText(), u"A");
    EXPECT_STREQ(error.GetFieldNames(), "$module");
    EXPECT_STREQ(error.GetString("$module"), "m"); // the sender's value
    // The module name "m" is written back as it was received; this program's own name does not
    // replace it.
    EXPECT_EQ(Serialize(error), bytes);
}

TEST(ErrorSerializeTest, WrittenLayout) {
    // The text is held as UTF-16 and written as UTF-8, so U+00E9 comes out as the bytes C3 A9.
    const Error error(TraceLocation{0x0102030405060708, "f.cc", "F", 7}, 0x640001, u"T\u00E9");
    // Asked for at run time because it depends on the build.
    const std::string module = Common::GetModuleBuildName();
    // The order is part of the layout: module, file, function, line.
    const Bytes expected = Concat(
        {Bytes{0x01}, Record(0x640001, 0x0102030405060708, "T\xC3\xA9",
                             Concat({Field("$module", 'A', Text(module)), Field("$file", 'A', Text("f.cc")),
                                     Field("$func", 'A', Text("F")), Field("$line", 'N', Number(7))}))});
    EXPECT_EQ(Serialize(error), expected);
    // Line 0 and no file or function: no location entries.
    const Error bare(TraceLocation{5, nullptr, nullptr, 0}, 0x640001);
    EXPECT_EQ(Serialize(bare),
              Concat({Bytes{0x01}, Record(0x640001, 5, "", Field("$module", 'A', Text(module)))}));
    // A system record lists its value as a number.
    const Error system = Error().AddWindowsError(TraceLocation{}, 5);
    EXPECT_EQ(Serialize(system),
              Concat({Bytes{0x01}, Record(0xFFF0, 0, "Access is denied",
                                          Concat({Field("code", 'N', Number(0x80070005)),
                                                  Field("$module", 'A', Text(module))}))}));
}

TEST(ErrorSerializeTest, RoundTripKeepsEverything) {
    const Error original = SampleChain();
    const Bytes bytes = Serialize(original);
    const Error copy = Deserialize(bytes);
    // Fatal on a mismatch: equal lists make the two chains equally long, which the loop needs, as
    // it tests only the end of `a`.
    ASSERT_EQ(Codes(copy), Codes(original));
    Error a = original;
    Error b = copy;
    for (; a.GetCode() != 0; a = a.GetReason(), b = b.GetReason()) {
        EXPECT_EQ(b.GetLocation().Id, a.GetLocation().Id);
        EXPECT_EQ(b.GetLocation().Line, a.GetLocation().Line);
        // EXPECT_STREQ also accepts two null pointers, which is what the second record has for
        // file and function.
        EXPECT_STREQ(b.GetLocation().File, a.GetLocation().File);
        EXPECT_STREQ(b.GetLocation().Function, a.GetLocation().Function);
        EXPECT_EQ(b.GetText(), a.GetText());
        EXPECT_STREQ(b.GetFieldNames(), a.GetFieldNames());
        EXPECT_STREQ(b.GetString("$module"), Common::GetModuleBuildName());
    }
    EXPECT_STREQ(copy.GetString("host"), "example.com");
    EXPECT_EQ(WString(copy.GetWString("path")), u"/d\u00E9j\u00E0/\U0001F600");
    EXPECT_EQ(copy.GetNumber("port"), 0x1122334455667788u);
    EXPECT_EQ(WString(copy.GetWString("empty")), u"");
    // The getters do not convert: a text getter answers null for a field of another type, and
    // GetNumber answers 0. A 0 therefore does not tell a stored zero from a field that is missing
    // or of another type.
    EXPECT_EQ(copy.GetString("port"), nullptr); // the value has another type
    EXPECT_EQ(copy.GetWString("host"), nullptr);
    EXPECT_EQ(copy.GetNumber("host"), 0u);
    EXPECT_EQ(copy.GetReason().GetReason().GetNumber("code"), 0x80070002u);
    // The deserialized records format like the originals and write the same bytes again.
    EXPECT_EQ(Common::FormatError(copy), Common::FormatError(original));
    // Comparing the bytes again also covers what the getters above do not ask about.
    EXPECT_EQ(Serialize(copy), bytes);
    // A record written without file has no file line in its text.
    EXPECT_EQ(Common::FormatErrorRecord(copy.GetReason(), true, 0xFF, nullptr).find(u"\n| file:"),
              WString::npos);
    EXPECT_EQ(copy.GetReason().GetLocation().Line, 0);
}

TEST(ErrorSerializeTest, DeserializedRecordsAnswerOnlyWhatWasStored) {
    // Built by hand without a module entry, which Serialize would have written.
    const Bytes bytes = Concat({Bytes{0x01}, Record(0x7, 1, "", Field("x", 'N', Number(3)))});
    const Error error = Deserialize(bytes);
    EXPECT_STREQ(error.GetFieldNames(), "x");
    // The reader does not fill in its own module name for one that the sender left out.
    EXPECT_EQ(error.GetString("$module"), nullptr);
    EXPECT_EQ(error.GetNumber("x"), 3u);
    // The copy-on-write clone of a deserialized record keeps its values.
    Error shared = error;
    // Both handles share one record until AddReason changes `clone`, which first gets a record of
    // its own; `shared` keeps the old pointer. The field values have to be copied along with it.
    Error clone = error;
    clone.AddReason(Error(TraceLocation{}, 0x8));
    EXPECT_NE(clone.GetInfo(), shared.GetInfo());
    EXPECT_EQ(clone.GetNumber("x"), 3u);

    // A record without fields has an empty names list, which names no field, not even "".
    const Error bare = Deserialize(Concat({Bytes{0x01}, Record(0x7, 1, "")}));
    ASSERT_EQ(bare.GetCode(), 0x7u);
    EXPECT_STREQ(bare.GetFieldNames(), "");
    // The empty names list must not be taken for a single field whose name is empty.
    EXPECT_EQ(bare.GetString(""), nullptr);
    EXPECT_EQ(bare.GetWString(""), nullptr);
    EXPECT_EQ(bare.GetNumber(""), 0u);
    EXPECT_EQ(error.GetString(""), nullptr);
}

TEST(ErrorSerializeTest, ReservedEntriesNeedTheirType) {
    // An entry with a reserved name fills the location only if its type fits: text for "$func", a
    // number for "$line". With another type it stays an ordinary field. So "$file" and the first
    // "$line" are listed by name, while "$func" and the second "$line" move into the location and
    // are not listed.
    const Bytes bytes =
        Concat({Bytes{0x01},
                Record(0x7, 1, "t",
                       Concat({Field("$file", 'W', Text("wide")), Field("$func", 'A', Text("Fn")),
                               Field("$line", 'A', Text("12")), Field("$line", 'N', Number(0x100000009))}))});
    const Error error = Deserialize(bytes);
    ASSERT_EQ(error.GetCode(), 0x7u);
    EXPECT_STREQ(error.GetFieldNames(), "$file,$line");
    EXPECT_EQ(WString(error.GetWString("$file")), u"wide");
    EXPECT_STREQ(error.GetString("$line"), "12");
    EXPECT_EQ(error.GetLocation().File, nullptr);
    EXPECT_STREQ(error.GetLocation().Function, "Fn");
    // 0x100000009 is 2^32 + 9, which leaves 9.
    EXPECT_EQ(error.GetLocation().Line, 9); // the low 32 bits
}

TEST(ErrorSerializeTest, BadRecordsEndTheChain) {
    // Each broken case starts with this good record, unless the fault itself comes first, so a
    // result of {1} shows that the earlier part of the chain survives.
    const Bytes first = Record(0x1, 1, "first");
    const Bytes second = Record(0x2, 2, "second text");
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<uint32_t> codes;
    };
    // A faulty record is dropped whole and reading stops there, so a good record behind it is not
    // read either. Keeping 16 bytes of the second record leaves code, id and "seco" without the
    // closing zero. The tail of 11 bytes is one short of the 12 that code and id take, and the cut
    // number has 2 of its 8 bytes. A comma in a name is refused because GetFieldNames separates
    // names with commas.
    const Case cases[] = {
        {"whole", Concat({Bytes{1}, first, second}), {1, 2}},
        {"cut in the second text",
         Concat({Bytes{1}, first, Bytes(second.begin(), second.begin() + 16)}),
         {1}},
        {"unknown type",
         Concat({Bytes{1}, first, Record(0x2, 2, "", Field("f", 'X', Text("v"))), second}),
         {1}},
        {"unknown type first", Concat({Bytes{1}, Record(0x2, 2, "", Field("f", 'X', Text("v"))), first}), {}},
        {"zero code ends", Concat({Bytes{1}, first, Record(0, 2, ""), second}), {1}},
        {"short tail ignored", Concat({Bytes{1}, first, Bytes(11, 0x41)}), {1}},
        {"invalid UTF-8 text", Concat({Bytes{1}, first, Record(0x2, 2, "\xC3"), second}), {1}},
        {"overlong UTF-8 text", Concat({Bytes{1}, first, Record(0x2, 2, "\xC0\xAF")}), {1}},
        {"invalid UTF-8 wide value",
         Concat({Bytes{1}, first, Record(0x2, 2, "", Field("w", 'W', Text("\xFF")))}),
         {1}},
        {"number cut",
         Concat({Bytes{1}, first, Bytes{2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 'n', 0, 'N', 1, 2}}),
         {1}},
        {"name without type",
         Concat({Bytes{1}, first, Bytes{2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 'n', 0}}),
         {1}},
        {"comma in a name", Concat({Bytes{1}, first, Record(0x2, 2, "", Field("a,b", 'N', Number(1)))}), {1}},
        {"missing end byte", Concat({Bytes{1}, first, Bytes(second.begin(), second.end() - 1)}), {1}},
    };
    for (const Case& c : cases) EXPECT_EQ(Codes(Deserialize(c.bytes)), c.codes) << c.what;
}

TEST(ErrorSerializeTest, EveryTruncationGivesAPrefixOfTheChain) {
    const Error original = SampleChain();
    const Bytes bytes = Serialize(original);
    const std::vector<uint32_t> all = Codes(original);
    std::size_t previous = 0;
    // The bound is included, so the last step reads the whole input, which the check after the
    // loop relies on.
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        // A copy of exactly `size` bytes, so that reading past it is caught.
        std::unique_ptr<unsigned char[]> cut(new unsigned char[size == 0 ? 1 : size]);
        std::memcpy(cut.get(), bytes.data(), size);
        const Error error = Error::Deserialize(cut.get(), size);
        const std::vector<uint32_t> codes = Codes(error);
        // Fatal, because std::equal below reads as many codes from `all` as were found here.
        ASSERT_LE(codes.size(), all.size());
        EXPECT_TRUE(std::equal(codes.begin(), codes.end(), all.begin())) << size;
        EXPECT_GE(codes.size(), previous) << size; // more input never reads less
        previous = codes.size();
        (void)Common::FormatError(error);
    }
    // Rules out a reader that passes the prefix checks by always returning too little.
    EXPECT_EQ(previous, all.size());
}

TEST(ErrorSerializeTest, RandomByteFlipsAreHandled) {
    const Bytes bytes = Serialize(SampleChain());
    // A fixed seed gives the same mutations on each run, so the round number printed on failure is
    // enough to repeat a case.
    std::mt19937 random(20240601);
    for (int round = 0; round < 3000; ++round) {
        Bytes mutated = bytes;
        // One to four changes. Every third round replaces whole bytes, and the others flip a
        // single bit, which keeps the damage small enough for much of the input to remain
        // readable.
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) {
            const std::size_t at = random() % mutated.size();
            mutated[at] = (round % 3 == 0) ? static_cast<unsigned char>(random())
                                           : mutated[at] ^ (1u << (random() % 8));
        }
        // Every fifth round also cuts the input to a random length from 0 up to its full size; the
        // + 1 makes the full size possible.
        if (round % 5 == 0) mutated.resize(random() % (mutated.size() + 1));
        std::unique_ptr<unsigned char[]> exact(new unsigned char[mutated.size() + 1]);
        std::memcpy(exact.get(), mutated.data(), mutated.size());
        const Error error = Error::Deserialize(exact.get(), mutated.size());
        (void)Common::FormatError(error);
        // Whatever was read writes itself back stably.
        const Bytes once = Serialize(error);
        // The two writings are compared with each other and not with the mutated input, because
        // damaged records are dropped and their bytes do not come back.
        const Bytes twice = Serialize(Deserialize(once));
        ASSERT_EQ(once, twice) << "round " << round;
    }
}

TEST(ErrorSerializeTest, InternedNames) {
    std::string first = "src/some/file.cc";
    // Equal text in a second buffer, so an equal result can only come from comparing the contents.
    std::string second = first;
    const char* a = Common::InternName(first.c_str());
    const char* b = Common::InternName(second.c_str());
    EXPECT_EQ(a, b);
    // The result is not the caller's pointer, so it does not depend on the caller's buffer.
    EXPECT_NE(a, first.c_str());
    EXPECT_STREQ(a, "src/some/file.cc");
    EXPECT_NE(Common::InternName("src/other.cc"), a);
    EXPECT_EQ(Common::InternName(nullptr), nullptr);
    // Deserialized locations use them.
    const Bytes bytes = Concat({Bytes{1}, Record(1, 1, "", Field("$file", 'A', Text("src/some/file.cc")))});
    // The file name read from the bytes is the same interned pointer, so names from deserialized
    // errors can be matched by address.
    EXPECT_EQ(Deserialize(bytes).GetLocation().File, a);
}

} // namespace
