// Error records and handles: kinds, fields, chains, copy-on-write, system values, allocation.
#include "core/error.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue.h"
#include "core/error_checks.h"
#include "core/error_internal.h"
#include "messages/message_keys.h"

// Allocation probe: counts (and can fail) the allocations of the current thread. The replacement
// operators stand on malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// The probe's state is thread-local, so allocations made by other threads neither enter a test's
// count nor meet its limit.
thread_local bool tProbeActive = false;
thread_local int tAllocations = 0;
// Numbers start at 0: with 0 the first allocation already fails, and a negative value sets no
// limit.
thread_local int tFailFrom = -1; // the allocation number from which on allocations fail
} // namespace

namespace {
// Serves the operator new forms below. The limit is tested before the count goes up, so a refused
// allocation isn't counted and the ones after it are refused too. With tFailFrom 2, two calls
// succeed, then tAllocations stays at 2 and each further call gives null.
void* ProbedAllocate(std::size_t size) noexcept {
    if (tProbeActive) {
        if (tFailFrom >= 0 && tAllocations >= tFailFrom) return nullptr;
        ++tAllocations;
    }
    // malloc(0) may return null, which the callers would take for exhausted memory, while operator
    // new must give a real pointer for size 0. One byte is asked for instead.
    return std::malloc(size != 0 ? size : 1);
}
// The throwing forms may not return null, so a refusal by the probe becomes the exception that
// ordinary new expressions expect.
void* ProbedAllocateOrThrow(std::size_t size) {
    if (void* p = ProbedAllocate(size)) return p;
    throw std::bad_alloc();
}
} // namespace

// Every form is replaced: a sanitizer runtime brings its own of each.
void* operator new(std::size_t size) { return ProbedAllocateOrThrow(size); }
void* operator new[](std::size_t size) { return ProbedAllocateOrThrow(size); }
// The nothrow forms hand the null through, so under a failing probe their caller sees a null
// pointer and no exception.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return ProbedAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ProbedAllocate(size); }
// The delete forms all end in free, because the new forms above take their memory from malloc.
// They don't touch the count.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// A nothrow new expression calls this form itself when the constructor throws. An ordinary delete
// expression uses one of the forms above.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Common::Error;
using Common::ErrorField;
using Common::ErrorInfo;
using Common::TraceLocation;
using Common::WString;
using namespace Common::ErrorDetail;

// Scope guard that arms the probe for the current thread. Use one at a time per thread: an inner
// probe would reset the outer one's count and, when it ends, switch counting off for both.
class AllocationProbe {
public:
    explicit AllocationProbe(int failFrom = -1) {
        tAllocations = 0;
        tFailFrom = failFrom;
        tProbeActive = true;
    }
    // Only the flag is cleared. The old count and limit have no effect while it is off, and the
    // next constructor sets both anew.
    ~AllocationProbe() { tProbeActive = false; }
    // Gives the allocations granted since construction. Memory freed in the meantime isn't
    // subtracted.
    int Count() const { return tAllocations; }
};

// The error must hold a record, since GetInfo is null for success. The reference parameter adds no
// owner of its own to the count.
int32_t RefCount(const Error& error) { return error.GetInfo()->RefCount; }

// Collects the codes from the head down to the deepest reason. The handle is taken by value and
// moved along the chain, so the caller's error stays at its head. The walk ends when GetReason
// gives an empty error, whose code is 0.
std::vector<uint32_t> Codes(Error error) {
    std::vector<uint32_t> codes;
    for (; error.GetCode() != 0; error = error.GetReason()) codes.push_back(error.GetCode());
    return codes;
}

TEST(TraceLocationTest, IdsDifferByLineWithinAFileAndAcrossFiles) {
    // This line and the next must stay adjacent: the expected differences of 1 in Id and Line come
    // from their positions.
    const TraceLocation first = TRACE_LOCATION;
    const TraceLocation second = TRACE_LOCATION;
    EXPECT_EQ(second.Id - first.Id, 1u);
    EXPECT_EQ(second.Line - first.Line, 1);
    // The path is the one relative to the source root, and the function name below contains the
    // suite and test names. Moving the file or renaming the test changes the expected strings.
    EXPECT_STREQ(first.File, "tests/core/error_test.cc");
    EXPECT_STREQ(first.Function,
                 "{anonymous}::TraceLocationTest_IdsDifferByLineWithinAFileAndAcrossFiles_Test::TestBody");

    // A location of another file (the system record's own) has another per-file constant.
    Error error(first, 0x640001);
    // AddWindowsError without a location builds its record inside the library, which gives this
    // test a location from a second source file.
    error.AddWindowsError(5);
    const TraceLocation other = error.GetReason().GetLocation();
    EXPECT_STREQ(other.File, "src/core/error.cc");
    EXPECT_STREQ(other.Function, "Common::Error::AddWindowsError");
    // An Id is a per-file constant plus the line number, so taking the line away leaves the
    // constant. Comparing whole Ids could pass merely because the lines differ.
    EXPECT_NE(other.Id - static_cast<uint64_t>(other.Line), first.Id - static_cast<uint64_t>(first.Line));
    EXPECT_TRUE(TraceLocation{}.IsEmpty());
}

// Code 0 means success, and success has no record at all: a text or fields given with it are
// dropped. The accessors must therefore answer on a null record, with null, 0, an empty text or an
// empty location.
TEST(ErrorTest, CodeZeroGivesSuccessWhateverTheText) {
    EXPECT_EQ(Error().GetCode(), 0u);
    EXPECT_EQ(Error(TRACE_LOCATION, 0).GetInfo(), nullptr);
    EXPECT_EQ(Error(TRACE_LOCATION, 0, "text").GetInfo(), nullptr);
    EXPECT_EQ(Error(TRACE_LOCATION, 0, u"text").GetInfo(), nullptr);
    EXPECT_EQ(Common::MakeFieldError(TRACE_LOCATION, 0, u"t", {ErrorField::Unsigned("n", 1)}).GetInfo(),
              nullptr);
    const Error empty;
    EXPECT_TRUE(empty.IsSuccess());
    EXPECT_EQ(empty.GetString("$module"), nullptr);
    EXPECT_EQ(empty.GetNumber("code"), 0u);
    EXPECT_EQ(empty.GetFieldNames(), nullptr);
    EXPECT_TRUE(empty.GetText().empty());
    EXPECT_TRUE(empty.GetLocation().IsEmpty());
    EXPECT_EQ(empty.GetReason().GetInfo(), nullptr);
    EXPECT_EQ(Common::SuccessError().GetCode(), 0u);
}

// Each way to give a text must lead to the same kind of record, with $module as its one field. The
// Msg case is looked up in the catalogue; a null pointer counts as an empty text.
TEST(ErrorTest, TextKinds) {
    const TraceLocation here = TRACE_LOCATION;
    struct Case {
        Error error;
        WString text;
    };
    const Case cases[] = {
        {Error(here, 0x640001), u""},
        {Error(here, 0x640001, static_cast<const char*>(nullptr)), u""},
        {Error(here, 0x640001, "narrow \xE9"), u"narrow \u00E9"}, // each byte one character
        {Error(here, 0x640001, u"wide \u20AC"), u"wide \u20AC"},
        {Error(here, 0x640001, WString(u"from a string")), u"from a string"},
        {Error(here, 0x640001, Msg::ErrorSuccess), u"Success"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.GetCode(), 0x640001u);
        EXPECT_EQ(c.error.GetText(), c.text);
        EXPECT_STREQ(c.error.GetFieldNames(), "$module");
        EXPECT_STREQ(c.error.GetString("$module"), Common::GetModuleBuildName());
        EXPECT_EQ(c.error.GetString("other"), nullptr);
        // Access is strict about the kind: $module is a narrow string, so asking for it as a wide
        // string gives null and as a number 0, with no conversion.
        EXPECT_EQ(c.error.GetWString("$module"), nullptr);
        EXPECT_EQ(c.error.GetNumber("$module"), 0u);
        EXPECT_EQ(c.error.GetLocation().Id, here.Id);
    }
    // The module is the part of the code above the low 16 bits: 0x25E0019 splits into module 0x25E
    // and number 0x0019.
    EXPECT_EQ(Common::GetErrorModule(0x25E0019), 0x25Eu);
}

// A text from the catalogue is recognised by its pointer and not copied, which saves memory in the
// record. A text from elsewhere may vanish after the constructor returns, so its characters go
// into the record itself.
TEST(ErrorTest, CatalogueTextsAreReferencedOtherTextsCopied) {
    const Common::WChar* catalogueText = Common::GetMessageText(Msg::InvalidFileObject);
    ASSERT_NE(catalogueText, nullptr);
    const Error referenced(TRACE_LOCATION, 0x25E0019, catalogueText);
    // GetInfo gives the common base, so this cast holds only because the error was built with a
    // text and no fields.
    const auto* record = static_cast<const TextRecord*>(referenced.GetInfo());
    // With nothing stored behind the structure, the record's size is that of the structure alone.
    EXPECT_EQ(record->Size, sizeof(TextRecord));
    EXPECT_EQ(ResolveText(record), catalogueText);

    WString local = u"copied";
    const Error copied(TRACE_LOCATION, 0x25E0019, local.c_str());
    // Changing the source after construction tells a copy from a kept pointer.
    local[0] = u'X';
    EXPECT_EQ(copied.GetText(), u"copied");
    const auto* copiedRecord = static_cast<const TextRecord*>(copied.GetInfo());
    // The copy stands behind the structure with its terminator: u"copied" takes 7 characters of 2
    // bytes, so 14 bytes are added.
    EXPECT_EQ(copiedRecord->Size, sizeof(TextRecord) + sizeof(u"copied"));
    // For a copied text, Text is an offset into the record and so must lie below Size.
    EXPECT_LT(copiedRecord->Text, copiedRecord->Size);
}

// Handles share a counted record: copying adds an owner, moving passes ownership on and leaves the
// source empty, and the end of the scope gives back what the inner handles held.
TEST(ErrorTest, CopiesShareOneChain) {
    Error first(TRACE_LOCATION, 0x640001, u"head");
    EXPECT_EQ(RefCount(first), 1);
    {
        Error second = first;
        EXPECT_EQ(second.GetInfo(), first.GetInfo());
        EXPECT_EQ(RefCount(first), 2);
        Error third;
        third = second;
        EXPECT_EQ(RefCount(first), 3);
        // The reference hides the self-assignment from compilers that warn about it.
        Error& alias = third;
        third = alias; // self-assignment keeps the chain
        EXPECT_EQ(RefCount(first), 3);
        Error moved = std::move(third);
        EXPECT_EQ(third.GetInfo(), nullptr);
        // The owners are now first, second and moved. The move emptied third, so the count neither
        // rose nor fell.
        EXPECT_EQ(RefCount(first), 3);
    }
    EXPECT_EQ(RefCount(first), 1);
}

TEST(ErrorTest, AddReasonBuildsChainsInOrder) {
    Error tail(TRACE_LOCATION, 0x40011);
    Error middle(TRACE_LOCATION, 0x25E0019);
    // The chain is built from its end. Once head holds middle's record, that record has two
    // owners, and a later AddReason on middle would change a clone that head doesn't see.
    middle.AddReason(tail);
    Error head(TRACE_LOCATION, 0x640012);
    head.AddReason(middle);
    EXPECT_EQ(Codes(head), (std::vector<uint32_t>{0x640012, 0x25E0019, 0x40011}));
    // The reason is shared, not copied.
    EXPECT_EQ(head.GetReason().GetInfo(), middle.GetInfo());
    EXPECT_EQ(head.GetReason().GetReason().GetInfo(), tail.GetInfo());
}

// With no head to hang a reason on, the reason itself becomes the error. The record then has two
// owners, the reason handle and the error, and no new one is made.
TEST(ErrorTest, AddReasonOnEmptyErrorBecomesTheReason) {
    Error reason(TRACE_LOCATION, 0x40011);
    Error error;
    error.AddReason(reason);
    EXPECT_EQ(error.GetInfo(), reason.GetInfo());
    EXPECT_EQ(RefCount(reason), 2);
    Error stillEmpty;
    stillEmpty.AddReason(Error());
    EXPECT_EQ(stillEmpty.GetInfo(), nullptr);
}

// A record with one owner can be changed in place, as no other handle can see it. The new reason
// takes the place of the old one instead of being added at the chain's end.
TEST(ErrorTest, AddReasonOnSoleOwnerReplacesAndReleasesTheOldReason) {
    Error firstReason(TRACE_LOCATION, 0x1);
    Error secondReason(TRACE_LOCATION, 0x2);
    Error head(TRACE_LOCATION, 0x640001);
    const ErrorInfo* headRecord = head.GetInfo();
    head.AddReason(firstReason);
    // The two owners are the local handle and the link in head's record.
    EXPECT_EQ(RefCount(firstReason), 2);
    head.AddReason(secondReason);
    EXPECT_EQ(head.GetInfo(), headRecord); // changed in place
    EXPECT_EQ(RefCount(firstReason), 1);   // the first chain was released
    EXPECT_EQ(Codes(head), (std::vector<uint32_t>{0x640001, 0x2}));
    // An empty reason clears the earlier one.
    head.AddReason(Error());
    EXPECT_EQ(Codes(head), (std::vector<uint32_t>{0x640001}));
    EXPECT_EQ(RefCount(secondReason), 1);
}

// A head with more than one owner must not change under the others. AddReason gives the calling
// handle its own clone with the same code, text and location, links the new reason there and
// leaves the old record with its old chain.
TEST(ErrorTest, AddReasonOnSharedHeadClonesIt) {
    Error first(TRACE_LOCATION, 0x640001, u"text");
    first.AddWindowsError(2);
    Error second = first;
    first.AddReason(Error(TRACE_LOCATION, 0x40014));
    EXPECT_NE(first.GetInfo(), second.GetInfo());
    EXPECT_EQ(first.GetText(), u"text");
    EXPECT_EQ(first.GetLocation().Id, second.GetLocation().Id);
    EXPECT_EQ(Codes(first), (std::vector<uint32_t>{0x640001, 0x40014}));
    EXPECT_EQ(Codes(second), (std::vector<uint32_t>{0x640001, 0xFFF0}));
    // The clone belongs to first alone, and first has given up its share of the original, so each
    // record is back to one owner.
    EXPECT_EQ(RefCount(first), 1);
    EXPECT_EQ(RefCount(second), 1);
    // An error never becomes its own reason.
    Error self(TRACE_LOCATION, 0x7);
    // Linking the record to itself in place would close a ring that a walk such as Codes never
    // leaves. Here the result is a clone whose reason is the original record.
    self.AddReason(self);
    EXPECT_EQ(Codes(self), (std::vector<uint32_t>{0x7, 0x7}));
    EXPECT_NE(self.GetInfo(), self.GetReason().GetInfo());
}

// System values are kept as 32-bit results in a field named code, under the fixed error code
// 0xFFF0. A positive Windows error keeps its low 16 bits under 0x80070000, so 0x12345 gives
// 0x80072345; 0 and values negative as 32-bit numbers stay as they are. An NTSTATUS gets bit
// 0x10000000, which turns 0xC0000022 into 0xD0000022.
TEST(ErrorTest, SystemValues) {
    struct Case {
        const char* what;
        Error error;
        uint64_t value;
    };
    const TraceLocation here = TRACE_LOCATION;
    const Case cases[] = {
        {"windows 5", Error(here, 1).AddWindowsError(5), 0x80070005},
        {"windows 0", Error(here, 1).AddWindowsError(0), 0},
        {"windows above 16 bits", Error(here, 1).AddWindowsError(0x12345), 0x80072345},
        {"windows negative", Error(here, 1).AddWindowsError(0x80004005u), 0x80004005},
        {"hresult", Error(here, 1).AddHResult(static_cast<int32_t>(0x80004001)), 0x80004001},
        {"ntstatus", Error(here, 1).AddNTStatus(static_cast<int32_t>(0xC0000022)), 0xD0000022},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The value 0 gets a record as well, so this reason exists in every case.
        const Error reason = c.error.GetReason();
        EXPECT_EQ(reason.GetCode(), 0xFFF0u);
        EXPECT_EQ(reason.GetNumber("code"), c.value); // not sign-extended
        EXPECT_STREQ(reason.GetFieldNames(), "code,$module");
        EXPECT_STREQ(reason.GetString("$module"), Common::GetModuleBuildName());
        EXPECT_EQ(reason.GetNumber("other"), 0u);
    }
    EXPECT_STREQ(Error(here, 1).AddHResult(1).GetReason().GetLocation().Function,
                 "Common::Error::AddHResult");
    EXPECT_STREQ(Error(here, 1).AddNTStatus(1).GetReason().GetLocation().Function,
                 "Common::Error::AddNTStatus");
    // The second form takes the caller's location.
    EXPECT_EQ(Error(here, 1).AddWindowsError(here, 5).GetReason().GetLocation().Id, here.Id);
    // On an empty error the system record becomes the head.
    EXPECT_EQ(Error().AddWindowsError(5).GetCode(), 0xFFF0u);
}

// The text of a system record is found from its stored value when GetText is called on it, so
// these records need no text from the caller.
TEST(ErrorTest, SystemTexts) {
    const TraceLocation here = TRACE_LOCATION;
    EXPECT_EQ(Error(here, 1).AddWindowsError(5).GetReason().GetText(), u"Access is denied");
    EXPECT_EQ(Error(here, 1).AddNTStatus(static_cast<int32_t>(0xC0000034)).GetReason().GetText(),
              u"The object name is not found");
    // An errno value kept with the customer bit has the C library's text.
    const WString errnoText =
        Error(here, 1).AddHResult(static_cast<int32_t>(0xA0000000u | ENOTCONN)).GetReason().GetText();
    // The wording depends on the C library, so the test asks only that there is a text and that it
    // has no final period.
    EXPECT_FALSE(errnoText.empty());
    EXPECT_NE(errnoText.back(), u'.');
    // Unknown values have no text.
    EXPECT_EQ(Error(here, 1).AddHResult(0x7ABC0000).GetReason().GetText(), u"");
    EXPECT_EQ(Error(here, 1).AddWindowsError(0xFFFE).GetReason().GetText(), u"");
}

// One final line end is removed, and CR LF becomes LF. The period then goes only from a text of a
// single line: "First line.\r\nSecond line.\r\n" keeps both of its periods. A text that still ends
// in a line feed keeps its period too.
TEST(ErrorTest, SystemMessageTrimming) {
    const std::pair<WString, WString> cases[] = {
        {u"Access is denied.\r\n", u"Access is denied"},
        {u"First line.\r\nSecond line.\r\n", u"First line.\nSecond line."},
        {u"No period\r\n", u"No period"},
        {u"Two final line feeds.\n\n", u"Two final line feeds.\n"},
        {u".", u""},
        {u"", u""},
    };
    for (const auto& [input, expected] : cases) {
        WString text = input;
        TrimSystemMessage(text);
        EXPECT_EQ(text, expected);
    }
}

// Fields keep the order given, with $module after them. A null string keeps its name in the list
// but has no value. A name with a comma is left out, because the list of names is itself separated
// by commas.
TEST(ErrorTest, FieldRecords) {
    const Error error = Common::MakeFieldError(
        TRACE_LOCATION, 0x2470005, u"HTTP failure",
        {ErrorField::String("host", "example.com"), ErrorField::WideString("uri", u"https://h\u00E9/"),
         ErrorField::Unsigned("port", 443), ErrorField::Signed("StatusCode", -2),
         ErrorField::String("absent", nullptr), ErrorField::String("bad,name", "skipped")});
    EXPECT_EQ(error.GetCode(), 0x2470005u);
    EXPECT_EQ(error.GetText(), u"HTTP failure");
    EXPECT_STREQ(error.GetFieldNames(), "host,uri,port,StatusCode,absent,$module");
    EXPECT_STREQ(error.GetString("host"), "example.com");
    EXPECT_EQ(error.GetWString("host"), nullptr);
    EXPECT_EQ(error.GetNumber("host"), 0u);
    EXPECT_EQ(WString(error.GetWString("uri")), u"https://h\u00E9/");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(error.GetWString("uri")) % alignof(char16_t), 0u);
    EXPECT_EQ(error.GetNumber("port"), 443u);
    // Signed values are stored in 64 unsigned bits, so the cast back is needed to get -2.
    EXPECT_EQ(static_cast<int64_t>(error.GetNumber("StatusCode")), -2);
    EXPECT_EQ(error.GetString("absent"), nullptr);
    EXPECT_EQ(error.GetNumber("absent"), 0u);
    EXPECT_STREQ(error.GetString("$module"), Common::GetModuleBuildName());
    EXPECT_EQ(error.GetString("hos"), nullptr);  // whole names only
    EXPECT_EQ(error.GetString("Host"), nullptr); // case-sensitive
    EXPECT_EQ(error.GetString("bad,name"), nullptr);

    // A field record is copied whole by a clone (the copy-on-write path).
    Error shared = error;
    // The record now has several owners, so the AddReason below must work on a clone, and the
    // values are then read from that clone.
    Error clone = error;
    clone.AddReason(Error(TRACE_LOCATION, 0x226001C));
    EXPECT_NE(clone.GetInfo(), shared.GetInfo());
    EXPECT_STREQ(clone.GetString("host"), "example.com");
    EXPECT_EQ(WString(clone.GetWString("uri")), u"https://h\u00E9/");
    EXPECT_EQ(clone.GetNumber("port"), 443u);

    // Without fields and with a catalogue text.
    const Error bare = Common::MakeFieldError(TRACE_LOCATION, 0x15D001F, Msg::ErrorSuccess, {});
    EXPECT_STREQ(bare.GetFieldNames(), "$module");
    EXPECT_EQ(bare.GetText(), u"Success");
}

// Narrow values of different byte lengths stand before the wide ones. "zz" takes 3 bytes with its
// terminator, so a wide value placed directly behind it could start at an odd address.
TEST(ErrorTest, ManyWideFieldsStayAligned) {
    const Error error = Common::MakeFieldError(
        TRACE_LOCATION, 0x4000E, nullptr,
        {ErrorField::String("a", "x"), ErrorField::WideString("b", u"y"), ErrorField::String("c", "zz"),
         ErrorField::WideString("d", u"w"), ErrorField::WideString("e", u"")});
    for (const char* name : {"b", "d", "e"}) {
        const Common::WChar* value = error.GetWString(name);
        // The assertion leaves the test on null, which protects the string constructions after the
        // loop. An empty wide value still has a pointer, unlike a null one.
        ASSERT_NE(value, nullptr) << name;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(value) % alignof(char16_t), 0u) << name;
    }
    EXPECT_EQ(WString(error.GetWString("d")), u"w");
    EXPECT_EQ(WString(error.GetWString("e")), u"");
    EXPECT_TRUE(error.GetText().empty());
}

TEST(ErrorTest, LongChainsAreReleasedWithoutDeepRecursion) {
    Error chain;
    for (int i = 0; i < 300000; ++i) {
        Error head(TRACE_LOCATION, 0x640001);
        head.AddReason(chain);
        // The old chain is now held by the new head's link, so this move frees no record. All
        // 300000 are released together when chain is cleared below.
        chain = std::move(head);
    }
    chain = Error(); // would overflow the stack if the release recursed
    EXPECT_EQ(chain.GetCode(), 0u);
}

// Eight threads each take and drop owners of the same two records 20000 times. A lost update of a
// count would leave it wrong at the end or free a record too early.
TEST(ErrorTest, CopiesAreReleasedConcurrently) {
    Error error(TRACE_LOCATION, 0x640001, u"shared");
    error.AddWindowsError(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&error] {
            for (int i = 0; i < 20000; ++i) {
                Error copy = error;
                Error reason = copy.GetReason();
                (void)reason;
            }
        });
    }
    // The threads use error by reference, so they must end before the counts are read and before
    // error goes out of scope.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(RefCount(error), 1);
    EXPECT_EQ(RefCount(error.GetReason()), 2); // the head's link and the temporary handle
}

// Head, text and fields of a record share one block, so each new record costs one allocation
// whatever it carries. The reason is made before the probe starts and is not counted.
TEST(ErrorAllocationTest, OneAllocationPerRecordAndNoneForCatalogueTexts) {
    const Common::WChar* catalogueText = Common::GetMessageText(Msg::InvalidFileObject); // loaded first
    const TraceLocation here = TRACE_LOCATION;
    Error reason(here, 0x40011, u"reason");
    {
        AllocationProbe probe;
        Error error(here, 0x25E0019, catalogueText);
        EXPECT_EQ(probe.Count(), 1);
        error.AddReason(reason); // sole owner: no allocation
        EXPECT_EQ(probe.Count(), 1);
        // Only the new system record is allocated: error is the sole owner of its head, which is
        // relinked in place.
        error.AddWindowsError(5);
        EXPECT_EQ(probe.Count(), 2);
        const Error fields = Common::MakeFieldError(
            here, 0x1, u"text", {ErrorField::String("a", "b"), ErrorField::Unsigned("n", 1)});
        EXPECT_EQ(probe.Count(), 3);
        const Error narrow(here, 0x1, "narrow text");
        EXPECT_EQ(probe.Count(), 4);
    }
}

// When a record can't be allocated, the error refers to one static record with its own code, so a
// failure still shows as a failure and needs no memory. The caller's code, text and location are
// lost.
TEST(ErrorAllocationTest, OutOfMemoryRecordStandsIn) {
    const TraceLocation here = TRACE_LOCATION;
    Error existing(here, 0x640001, u"existing");
    // The second owner forces AddReason below to clone the head. Without it the head would be
    // relinked in place and need no memory.
    Error sharer = existing;
    {
        AllocationProbe probe(0); // every allocation fails
        const Error plain(here, 0x640001);
        const Error text(here, 0x640001, u"text");
        const Error narrow(here, 0x640001, "text");
        const Error fields = Common::MakeFieldError(here, 0x640001, u"t", {ErrorField::Unsigned("n", 1)});
        for (const Error* error : {&plain, &text, &narrow, &fields}) {
            EXPECT_EQ(error->GetCode(), Common::kOutOfMemoryErrorCode);
            EXPECT_TRUE(error->GetText().empty());
            EXPECT_TRUE(error->GetLocation().IsEmpty());
            EXPECT_EQ(error->GetInfo(), Common::OutOfMemoryError().GetInfo());
        }
        // The system record is replaced too.
        Error withSystem = Error().AddWindowsError(5);
        EXPECT_EQ(withSystem.GetCode(), Common::kOutOfMemoryErrorCode);
        // A shared head whose clone fails keeps its chain; the reason is dropped.
        existing.AddReason(Error(TRACE_LOCATION, 0x40011));
        EXPECT_EQ(existing.GetInfo(), sharer.GetInfo());
        EXPECT_EQ(existing.GetReason().GetInfo(), nullptr);
        // Serializing answers nothing.
        uint32_t size = 123;
        EXPECT_EQ(Error::Serialize(existing, size), nullptr);
        // The starting value 123 shows that a failed call writes the size and doesn't leave it as
        // it was.
        EXPECT_EQ(size, 0u);
        // Deserializing keeps what it could read: nothing here.
        const unsigned char bytes[] = {1, 1, 0, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(Error::Deserialize(bytes, sizeof bytes).GetInfo(), nullptr);
    }
    // The static record is never freed.
    EXPECT_GE(Common::OutOfMemoryError().GetInfo()->RefCount, 1);
    EXPECT_EQ(Common::OutOfMemoryError().GetCode(), 0xFFF2u);
    EXPECT_STREQ(Common::OutOfMemoryError().GetString("$module"), Common::GetModuleBuildName());
}

// The check functions on a stand-in with the file objects' last-error operations.
struct FakeObject {
    Error error;
    bool HasError() const { return error.GetCode() != 0; }
    // Hands the error over and leaves the object without one, so a second call gives success.
    Error TakeError() {
        Error taken = error;
        error = Error();
        return taken;
    }
    const Error& LastError() const { return error; }
};

// Returns the code of the Error that the call throws, or 0 if it throws none. Exceptions of other
// types pass through and fail the test. The copy put in thrown keeps the chain alive after the
// exception object is gone; without a throw, thrown keeps its earlier value.
uint32_t ThrownCode(const std::function<void()>& call, Error* thrown = nullptr) {
    try {
        call();
    } catch (const Error& error) {
        if (thrown != nullptr) *thrown = error;
        return error.GetCode();
    }
    return 0;
}

// A usable object is returned unchanged. An object with an error is reported under 0x25E0019 at
// the caller's location, with its own error as the reason. For a null pointer the fallback is
// thrown as it stands, or 0x25E0019 without a reason if the fallback is empty.
TEST(ErrorChecksTest, CheckObject) {
    const TraceLocation here = TRACE_LOCATION;
    FakeObject good;
    EXPECT_EQ(FileUtils::CheckObject(here, &good, Error()), &good);

    FakeObject failed{Error(here, 0x40011)};
    Error thrown;
    EXPECT_EQ(ThrownCode([&] { FileUtils::CheckObject(here, &failed, Error()); }, &thrown), 0x25E0019u);
    EXPECT_EQ(thrown.GetText(), u"Invalid file object.");
    EXPECT_EQ(thrown.GetLocation().Id, here.Id);
    EXPECT_EQ(thrown.GetReason().GetCode(), 0x40011u);
    EXPECT_FALSE(failed.HasError()); // the error was taken

    // The pointer has a type because the check functions deduce the object's type from it, which a
    // bare nullptr doesn't allow.
    FakeObject* none = nullptr;
    EXPECT_EQ(ThrownCode([&] { FileUtils::CheckObject(here, none, Error(here, 0x40014)); }), 0x40014u);
    EXPECT_EQ(ThrownCode([&] { FileUtils::CheckObject(here, none, Error()); }, &thrown), 0x25E0019u);
    EXPECT_EQ(thrown.GetReason().GetCode(), 0u);

    // The parent forms take the parent's error as the fallback.
    FakeObject parent{Error(here, 0x40007)};
    EXPECT_EQ(ThrownCode([&] { FileUtils::CheckObject(here, none, &parent); }), 0x40007u);
    // The parent's error is taken as well, so the call after this one starts with a clean parent.
    EXPECT_FALSE(parent.HasError());
    EXPECT_EQ(FileUtils::CheckObject(here, &good, &parent), &good);

    EXPECT_EQ(ThrownCode([&] { FileUtils::ThrowIfFailed(here, &good); }), 0u);
    FakeObject failedAgain{Error(here, 0x40004)};
    EXPECT_EQ(ThrownCode([&] { FileUtils::ThrowIfFailed(here, &failedAgain); }, &thrown), 0x25E0019u);
    EXPECT_EQ(thrown.GetReason().GetCode(), 0x40004u);
}

// Code 0x40002 on an iterator marks the end of the listing and isn't thrown. Other errors are
// wrapped as in CheckObject, and a null iterator still throws the parent's error.
TEST(ErrorChecksTest, CheckIteratorPassesTheEndOfAListing) {
    const TraceLocation here = TRACE_LOCATION;
    FakeObject atEnd{Error(here, 0x40002)};
    EXPECT_EQ(ThrownCode([&] { FileUtils::CheckIterator(here, &atEnd, Error()); }), 0u);
    FakeObject failed{Error(here, 0x40014)};
    Error thrown;
    EXPECT_EQ(ThrownCode([&] { FileUtils::CheckIterator(here, &failed, Error()); }, &thrown), 0x25E0019u);
    EXPECT_EQ(thrown.GetReason().GetCode(), 0x40014u);
    FakeObject* none = nullptr;
    FakeObject parent{Error(here, 0x40011)};
    EXPECT_EQ(ThrownCode([&] { FileUtils::CheckIterator(here, none, &parent); }), 0x40011u);
}

} // namespace
