// Conversion of the storage libraries' results into error chains and back.
#include "storage/errors.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "file/file_errors.h"
#include "support/fake_storage.h"

namespace {

using StorageFake::FakeStorage;

// Walks the chain from the outermost error inwards through Reason, so the tests can compare a
// whole chain as one list: head first, deepest detail last. An error without info gives an empty
// list, which is what the table below expects for results that are no failure.
std::vector<uint32_t> Codes(const Common::Error& error) {
    std::vector<uint32_t> codes;
    for (const Common::ErrorInfo* info = error.GetInfo(); info != nullptr; info = info->Reason)
        codes.push_back(info->Code);
    return codes;
}

// Keeps the low byte of each character, so it suits the ASCII paths of these tests and nothing
// wider. A null text gives an empty string, so a missing path shows up as a failed comparison and
// not as a crash.
std::string Narrow(const Common::WChar* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
    return out;
}

const Common::TraceLocation kHere{1, "test.cc", "Test", 1};

// The record starts zeroed for each test, because gtest builds a new fixture object per test. Its
// four pointers belong to the fixture: whatever ends up in them, data included, has to be memory
// that std::free accepts.
class StorageErrors : public ::testing::Test {
protected:
    FakeStorage fake;
    vs_error record{};
    void TearDown() override {
        std::free(record.message);
        std::free(record.path);
        std::free(record.function);
        std::free(record.data);
    }
    // Overwrites the pointers without releasing them, so the record must hold no strings yet. A
    // test that fills it more than once has to call TearDown and zero the record in between. The
    // data pointer and its length stay as they were.
    void Fill(int32_t type, int32_t code, const char* message = "detail", const char* path = "/a/b",
              const char* function = "lib_op") {
        record.type = type;
        record.code = code;
        record.message = strdup(message);
        record.path = strdup(path);
        record.function = strdup(function);
    }
};

// The record is passed but is all zero, so it adds no third link. The head carries the
// classification and its general text; the detail below carries the operation, the path and the
// library's own text. The detail code is 0x29B0000 plus the negated result: 5001 is 0x1389, hence
// 0x29B1389.
TEST_F(StorageErrors, ClassifiedCodeWithEmptyRecordIsHeadAndOneDetail) {
    const Common::Error error = MakeVessa3Error(kHere, "DirPtr->ops.open_file", -5001, "x.dat", &record);
    ASSERT_EQ(Codes(error), (std::vector<uint32_t>{0x40011, 0x29B1389}));
    EXPECT_EQ(error.GetText(), u"The specified file does not exist.");
    const Common::Error detail = error.GetReason();
    EXPECT_STREQ(detail.GetFieldNames(), "function,path,$module");
    EXPECT_STREQ(detail.GetString("function"), "DirPtr->ops.open_file");
    EXPECT_EQ(Narrow(detail.GetWString("path")), "x.dat");
    EXPECT_EQ(detail.GetText(), u"storage code -5001");
}

TEST_F(StorageErrors, ResultCodeTable) {
    // Expected chains, head first. Zero and positive results are no error and give an empty chain.
    // A negative result always ends in its detail, 0x29B0000 plus the negated value (-75 gives
    // 0x29B004B); a classified one has a 0x4.... or 0x7.... head before it. Neighbours such as -14
    // and -15, or -301 and -302, pin the edges of a classification.
    const struct {
        int32_t rc;
        std::vector<uint32_t> codes;
    } cases[] = {
        {0, {}},
        {5, {}},
        {-2, {0x29B0002}},    // runtime code without classification: the detail alone
        {-5000, {0x29B1388}}, // library code outside the table
        {-1, {0x40006, 0x29B0001}},
        {-3, {0x4002F, 0x29B0003}},
        {-4, {0x40015, 0x29B0004}},
        {-10, {0x40015, 0x29B000A}},
        {-5, {0x40004, 0x29B0005}},
        {-8, {0x40011, 0x29B0008}},
        {-75, {0x40011, 0x29B004B}},
        {-9, {0x40010, 0x29B0009}},
        {-11, {0x40016, 0x29B000B}},
        {-14, {0x40016, 0x29B000E}},
        {-15, {0x29B000F}},
        {-18, {0x4000F, 0x29B0012}},
        {-19, {0x4000F, 0x29B0013}},
        {-20, {0x40017, 0x29B0014}},
        {-22, {0x40017, 0x29B0016}},
        {-81, {0x40017, 0x29B0051}},
        {-83, {0x40017, 0x29B0053}},
        {-84, {0x29B0054}},
        {-23, {0x4001F, 0x29B0017}},
        {-25, {0x4001F, 0x29B0019}},
        {-26, {0x29B001A}},
        {-30, {0x4001F, 0x29B001E}},
        {-34, {0x4000B, 0x29B0022}},
        {-40, {0x4000B, 0x29B0028}},
        {-36, {0x4000C, 0x29B0024}},
        {-37, {0x40014, 0x29B0025}},
        {-51, {0x40014, 0x29B0033}},
        {-401, {0x40014, 0x29B0191}},
        {-404, {0x40014, 0x29B0194}},
        {-405, {0x29B0195}},
        {-38, {0x4000E, 0x29B0026}},
        {-39, {0x29B0027}},
        {-70, {0x40013, 0x29B0046}},
        {-300, {0x4001D, 0x29B012C}},
        {-301, {0x4001D, 0x29B012D}},
        {-302, {0x29B012E}},
        {-4095, {0x29B0FFF}},
        {-5001, {0x40011, 0x29B1389}},
        {-5022, {0x40011, 0x29B139E}},
        {-5002, {0x40014, 0x29B138A}},
        {-5003, {0x4000D, 0x29B138B}},
        {-5004, {0x4000E, 0x29B138C}},
        {-5006, {0x40004, 0x29B138E}},
        {-5007, {0x4000C, 0x29B138F}},
        {-5009, {0x40006, 0x29B1391}},
        {-5012, {0x4000F, 0x29B1394}},
        {-5014, {0x4002F, 0x29B1396}},
        {-5016, {0x40016, 0x29B1398}},
        {-5017, {0x40015, 0x29B1399}},
        {-5020, {0x7001F, 0x29B139C}},
        {-5099, {0x4001F, 0x29B13EB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        EXPECT_EQ(Codes(MakeVessa3Error(kHere, "op", c.rc, nullptr, nullptr)), c.codes);
    }
    EXPECT_EQ(MakeVessa3Error(kHere, "op", -5020, nullptr, nullptr).GetText(),
              u"The backup archive was created by a newer version of Quorvel Marobel.");
    // The runtime's text for runtime codes, the library's for its own.
    EXPECT_EQ(Vessa3::ToCommonError(kHere, "op", -8, nullptr, nullptr).GetText(), u"runtime code 8");
    // ToCommonError gives the detail without the classified head: for the same -5001,
    // MakeVessa3Error answers "The specified file does not exist." at the top.
    EXPECT_EQ(Vessa3::ToCommonError(kHere, "op", -5001, nullptr, nullptr).GetText(), u"storage code -5001");
}

TEST_F(StorageErrors, RecordTypesGiveTheirDetail) {
    struct Case {
        int32_t type;
        int32_t code;
        uint32_t detailCode;
        const char* fields;
        uint64_t codeField;
    };
    // How the type decides what becomes of the code. Type 1 keeps the low 16 bits under 0x80070000
    // (0x12345 gives 0x80072345) and leaves a value that already has that form alone. Type 2
    // passes the number through. Types 4 and 5 negate it into 0x29B...., and type 6 puts the low
    // half under 0x2940000. A zero in the last column means there is no "code" field to check.
    const Case cases[] = {
        {1, 5, 0xFFF0, "function,path,code,$module", 0x80070005},
        {1, 0x12345, 0xFFF0, "function,path,code,$module", 0x80072345},
        {1, -2147024891, 0xFFF0, "function,path,code,$module", 0x80070005},
        {2, 13, 0xFFF1, "function,path,code,$module", 13},
        {4, -11, 0x29B000B, "function,path,$module", 0},
        {5, -5003, 0x29B138B, "function,path,$module", 0},
        {6, 0x1234567, 0x2944567, "function,path,$module", 0},
        {-1, 7, 0x29BFFFF, "function,path,$module", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Releases the strings of the previous round. The record must be zeroed right after, or
        // the TearDown that gtest runs at the end would free the same pointers again.
        TearDown();
        record = vs_error{};
        Fill(c.type, c.code, "record text", "/rec/path", "lib_op");
        const Common::Error error = MakeVessa3Error(kHere, "pread", -8, "/mine", &record);
        const std::vector<uint32_t> codes = Codes(error);
        ASSERT_EQ(codes, (std::vector<uint32_t>{0x40011, 0x29B0008, c.detailCode}));
        // Two steps down: past the classified head and past the detail of the result -8, to the
        // link made from the record.
        const Common::Error detail = error.GetReason().GetReason();
        EXPECT_STREQ(detail.GetFieldNames(), c.fields);
        EXPECT_EQ(detail.GetText(), u"record text");
        EXPECT_STREQ(detail.GetString("function"), "lib_op");
        EXPECT_EQ(Narrow(detail.GetWString("path")), "/rec/path");
        if (c.codeField != 0) {
            EXPECT_EQ(detail.GetNumber("code"), c.codeField);
        }
    }
    EXPECT_TRUE(fake.bugTexts.empty());
}

// The record's message may be the storage server's text ("msg" of its answer): shown by the rule of
// every peer's text, without a control, a bidirectional control or a line separator.
TEST_F(StorageErrors, TheRecordsMessageIsShownWithoutControlsOfAnyKind) {
    // The literal is split where a hex escape is followed by a letter such as "e" or "f", which
    // would otherwise be read as more digits of the escape. Each replaced byte gives one question
    // mark: U+202A takes three bytes and gives three, while the two bytes of the accented letter
    // survive.
    Fill(4, -11,
         "quota \xE2\x80\xAA"
         "exceeded\xE2\x80\xA8"
         "fake line\r\x1b[2J \xC2\x9B"
         "end \xE2\x81\xA6\xE2\x80\x8F\xFF caf\xC3\xA9");
    const Common::Error error = MakeVessa3Error(kHere, "pread", -8, "/mine", &record);
    const Common::Error detail = error.GetReason().GetReason();
    EXPECT_EQ(Common::UnicodeToUtf8(detail.GetText()),
              "quota ???exceeded???fake line??[2J ??end ??????? caf\xC3\xA9");
}

TEST_F(StorageErrors, AnUnknownRecordTypeIsAProgrammingErrorAndAddsNoDetail) {
    Fill(9, 5);
    const Common::Error error = MakeVessa3Error(kHere, "op", -8, nullptr, &record);
    EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x40011, 0x29B0008}));
    ASSERT_EQ(fake.bugTexts.size(), 1u);
    EXPECT_EQ(fake.bugTexts[0], "Vessa3::ToCommonError");
}

// Type 2 is a known type, so if the record were read, a third link 0xFFF1 would appear.
TEST_F(StorageErrors, ARecordWithoutIoDetailForALibraryCodeIsNotRead) {
    // Library codes carry record detail only when the library says so (the fake: a non-zero
    // record code); a record of code 0 adds nothing.
    record.type = 2;
    record.code = 0;
    EXPECT_EQ(Codes(MakeVessa3Error(kHere, "op", -5001, nullptr, &record)),
              (std::vector<uint32_t>{0x40011, 0x29B1389}));
}

// Builds the chain from the last code to the first, since an error takes its reason after it is
// made. The first round finds an empty chain and adds no reason, so the innermost error ends the
// chain. An empty list gives an empty error.
Common::Error Chain(std::initializer_list<uint32_t> codes) {
    Common::Error chain;
    std::vector<uint32_t> list(codes);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        Common::Error head(kHere, *it, "text");
        if (chain.GetCode() != 0) head.AddReason(chain);
        chain = head;
    }
    return chain;
}

// A runtime code anywhere in the chain wins over a classified one, even one further out: 0x40011
// before 0x29B000B answers -11, not -8. Without one, unknown links are passed over until a
// classified code is found, and a chain with neither answers -6.
TEST_F(StorageErrors, ToQeltErrorTable) {
    const struct {
        Common::Error error;
        int32_t answer;
    } cases[] = {
        {Common::Error(), 0},
        {Chain({0x20303EB, 0x40011}), -8},
        {Chain({0x20303EB, 0x40011, 0x29B000B}), -11},
        {Chain({0x2032714, 0x29B000B, 0x40011}), -11},
        {Chain({0x29B1389, 0x40011}), -8}, // low half above 0xFFF: not a runtime code
        {Chain({0x20303E8, 0x20303E9}), -6},
        {Chain({0x40002}), -30},
        {Chain({0x4001F}), -30},
        {Chain({0x40004}), -5},
        {Chain({0x4001E}), -5},
        {Chain({0x40006}), -1},
        {Chain({0x4000C}), -36},
        {Chain({0x4000E}), -38},
        {Chain({0x40021}), -38},
        {Chain({0x4000F}), -19},
        {Chain({0x40010}), -9},
        {Chain({0x4002D}), -8},
        {Chain({0x40013}), -70},
        {Chain({0x40014}), -37},
        {Chain({0x40015}), -4},
        {Chain({0x40016}), -11},
        {Chain({0x40017}), -22},
        {Chain({0x4001D}), -300},
        {Chain({0x4002F}), -3},
        {Chain({0x40001}), -6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.GetCode());
        EXPECT_EQ(Vessa3::ToQeltError(c.error, nullptr), c.answer);
    }
}

TEST_F(StorageErrors, ToQeltErrorCopiesTheChainIntoTheRecordAndItReadsBack) {
    const Common::Error original = Chain({0x2032714, 0x40017, 0x29B0014});
    ASSERT_EQ(Vessa3::ToQeltError(original, &record), -20);
    EXPECT_EQ(record.type, 3);
    EXPECT_EQ(static_cast<uint32_t>(record.code), 0x2032714u);
    ASSERT_NE(record.data, nullptr);
    const Common::Error copy = Common::Error::Deserialize(record.data, record.length);
    EXPECT_EQ(Common::FormatError(copy), Common::FormatError(original));

    // The record read back by the forward conversion: the copied chain is the detail.
    const Common::Error back = MakeVessa3Error(kHere, "renew", -20, nullptr, &record);
    // Two links come from the result -20, then the three copied ones follow, so the pair 0x40017,
    // 0x29B0014 rightly appears twice.
    EXPECT_EQ(Codes(back), (std::vector<uint32_t>{0x40017, 0x29B0014, 0x2032714, 0x40017, 0x29B0014}));
}

TEST_F(StorageErrors, AFilledRecordOrAnEmptyErrorLeavesTheRecordAlone) {
    Fill(4, -8, "kept");
    EXPECT_EQ(Vessa3::ToQeltError(Chain({0x40011}), &record), -8);
    EXPECT_EQ(record.type, 4);
    EXPECT_EQ(record.code, -8);
    EXPECT_EQ(record.data, nullptr);
    EXPECT_STREQ(record.message, "kept");

    vs_error empty{};
    EXPECT_EQ(Vessa3::ToQeltError(Common::Error(), &empty), 0);
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.data, nullptr);
    // Neither call may allocate: the first finds the record in use, the second has no chain to
    // store.
    EXPECT_EQ(fake.Calls("__qelt_malloc"), 0);
}

// The answer does not depend on the copy. Type and code must stay zero along with data, since a
// record marked as holding a chain but without its bytes could not be read back.
TEST_F(StorageErrors, WithoutRuntimeMemoryTheRecordStaysEmptyButTheCodeIsAnswered) {
    fake.mallocFails = true;
    EXPECT_EQ(Vessa3::ToQeltError(Chain({0x40014}), &record), -37);
    EXPECT_EQ(record.code, 0);
    EXPECT_EQ(record.type, 0);
    EXPECT_EQ(record.data, nullptr);
}

} // namespace
