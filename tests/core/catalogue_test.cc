/*
 * Checks how message catalogues are loaded, looked up and rejected. A catalogue is one block: a
 * size word, a stamp word, then 4-byte slots from offset 8. A key is the offset of its slot, and
 * the slot holds the distance from itself to its text. The plain tests share this process and the
 * embedded catalogue, while the death tests run in a child process, because the catalogue is
 * loaded on the first lookup and they need that lookup to be theirs. A bad block makes
 * LoadMessageCatalogue return null, but a bad built-in catalogue aborts the process.
 */
#include "core/catalogue.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "messages/message_keys.h"
#include "platform/last_error.h"

// Declared outside the unnamed namespace so that they refer to the program's embedded catalogue.
// Inside it they would declare separate objects with internal linkage.
extern const unsigned char kEmbeddedToolCatalogue[];
extern const unsigned long kEmbeddedToolCatalogueSize;

namespace {

using Bytes = std::vector<uint8_t>;

// A catalogue of the tool's stamp (1664 = 80 06): key 8 the wide text "A", key 12 the 8-bit
// text "b".
const Bytes kSmall = {0x16, 0x00, 0x00, 0x00, 0x80, 0x06, 0x00, 0x00, 0x08, 0x00, 0x00,
                      0x00, 0x08, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x62, 0x00};

// Slots out of the order of their texts, a wide text at an odd offset, an 8-bit text with
// bytes above 127: key 8 -> 8-bit "xyz", key 12 -> wide "\u00e9t", key 16 -> 8-bit "\xE9".
const Bytes kMixed = {
    0x21, 0x00, 0x00, 0x00, 0x80, 0x06, 0x00, 0x00, // size 33, stamp 1664
    0x0C, 0x00, 0x00, 0x00,                         // 8  -> 20 "xyz"
    0x0F, 0x00, 0x00, 0x00,                         // 12 -> 27 u"\u00e9t"
    0x08, 0x00, 0x00, 0x00,                         // 16 -> 24 "\xE9"
    'x',  'y',  'z',  0x00,                         // 20..23
    0xE9, 0x00,                                     // 24..25
    0x00,                                           // 26, unused
    0xE9, 0x00, 0x74, 0x00, 0x00, 0x00,             // 27..32
};

// Returns the text's raw bytes, two per code unit, without the terminator. The loop ends at a unit
// whose two bytes are both zero, so E9 00 74 00 00 00 gives four bytes: the zero high byte of a
// unit does not end the text.
std::string Utf16Bytes(const void* text) {
    // Wide texts need not be aligned; read them byte by byte.
    std::string out;
    const auto* p = static_cast<const unsigned char*>(text);
    for (; p[0] != 0 || p[1] != 0; p += 2) out.append(reinterpret_cast<const char*>(p), 2);
    return out;
}

// Works on its own copy, so the shared constants stay as they are for the other tests. The offset
// is not checked: offset + 4 must not exceed the size of the block.
Bytes WithWord(Bytes bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
}

// Runs `check` in a new process that has not looked up any text yet: the catalogue is loaded
// there on the first lookup, after `check` may have replaced the built-in catalogue.
template <class Check>
void InFreshProcess(Check check) {
    // In this style the child starts the test program anew and runs the test up to the
    // EXPECT_EXIT, so it inherits no loaded catalogue. A plain fork would carry over one that an
    // earlier test had loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // `check` returns an empty string for success or a label for the step that failed. The label
    // goes to stderr, which googletest shows when the exit code is not 0; the empty pattern
    // accepts any stderr text. _Exit skips static destructors and exit handlers, so they cannot
    // alter the result.
    EXPECT_EXIT(
        {
            const std::string failure = check();
            if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
            std::fflush(stderr);
            std::_Exit(failure.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(MessageCatalogueTest, LoadKeepsACheckedCopy) {
    const void* block = Common::LoadMessageCatalogue(kSmall.data(), kSmall.size());
    ASSERT_NE(block, nullptr);
    // A different address with equal bytes shows that the block is a copy, not the caller's
    // buffer.
    EXPECT_NE(block, static_cast<const void*>(kSmall.data()));
    EXPECT_EQ(std::memcmp(block, kSmall.data(), kSmall.size()), 0);
    // A second load keeps its own block; the first stays valid.
    const void* again = Common::LoadMessageCatalogue(kMixed.data(), kMixed.size());
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, block);
    EXPECT_EQ(std::memcmp(block, kSmall.data(), kSmall.size()), 0);
}

TEST(MessageCatalogueTest, LoadRejectsMismatchedOrBrokenMembers) {
    // The WithWord rows change one word of kSmall, which loads when unchanged, so that word alone
    // causes the rejection. Slot values count from the slot: 10 in the slot at 12 gives 22, one
    // past the last byte; 0xFFFFFFF8 there wraps in 32 bits to 4, inside the header; 2 in the slot
    // at 8 gives 10, inside that same slot.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"shorter than the header", {0x04, 0x00, 0x00, 0x00}},
        {"size word one more than the size", WithWord(kSmall, 0, 23)},
        {"size word one less than the size", WithWord(kSmall, 0, 21)},
        {"launcher stamp", WithWord(kSmall, 4, 452)},
        {"stamp zero", WithWord(kSmall, 4, 0)},
        {"slot pointing at the end", WithWord(kSmall, 12, 10)},
        {"slot pointing past the end", WithWord(kSmall, 12, 0x1000)},
        {"slot pointing at itself", WithWord(kSmall, 12, 0)},
        {"slot wrapping backwards", WithWord(kSmall, 12, 0xFFFFFFF8)},
        {"slot pointing into the slots", WithWord(kSmall, 8, 2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::LoadMessageCatalogue(c.bytes.data(), c.bytes.size()), nullptr) << c.what;
    // The size is a plausible one, so the null pointer itself has to be refused.
    EXPECT_EQ(Common::LoadMessageCatalogue(nullptr, 22), nullptr);
}

TEST(MessageCatalogueTest, ToolCatalogueTexts) {
    const Common::WChar* success = Common::GetMessageText(Common::MessageKey{428});
    ASSERT_NE(success, nullptr);
    EXPECT_EQ(Common::WString(success), u"Success");
    ASSERT_NE(Common::GetMessageText(Common::MessageKey{472}), nullptr);
    EXPECT_EQ(Common::WString(Common::GetMessageText(Common::MessageKey{472})), u"debug");
    // A lookup answers the stored template; the placeholder {0} is still in it.
    EXPECT_EQ(Common::WString(Common::GetMessageText(Msg::GuidConversionFailed)),
              u"Failed to convert string '{0}' to GUID.");
    // Texts are referenced in place: the same key answers the same pointer.
    EXPECT_EQ(Common::GetMessageText(Msg::GuidConversionFailed),
              Common::GetMessageText(Msg::GuidConversionFailed));
    EXPECT_TRUE(Common::IsMessageCatalogueText(success));
    // The copy has the same characters at another address, so the answer depends on where the
    // pointer points and not on what it points to.
    const Common::WString copy = success;
    EXPECT_FALSE(Common::IsMessageCatalogueText(copy.c_str()));
    EXPECT_FALSE(Common::IsMessageCatalogueText(nullptr));
}

TEST(MessageCatalogueTest, InstalledCatalogueIsTheToolCatalogue) {
    // This lookup comes first so that the catalogue is installed even when this test runs alone.
    ASSERT_NE(Common::GetMessageText(Common::MessageKey{428}), nullptr);
    const auto* base = static_cast<const uint8_t*>(Common::GetCurrentMessageCatalogue());
    // The built-in catalogue is used where it lies, unlike a block given to LoadMessageCatalogue,
    // which is copied.
    ASSERT_EQ(base, kEmbeddedToolCatalogue);
    uint32_t size = 0, stamp = 0;
    std::memcpy(&size, base, 4);
    std::memcpy(&stamp, base + 4, 4);
    EXPECT_EQ(size, kEmbeddedToolCatalogueSize);
    EXPECT_EQ(stamp, 1664u);
    EXPECT_EQ(Common::kMessageCatalogueStamp, 1664u);
    EXPECT_STREQ(Common::kMessageCatalogueName, "kestrin_tool.msg");
    // Keys outside the slots answer nothing rather than reading texts as slots.
    EXPECT_EQ(Common::GetMessageText(Common::MessageKey{size}), nullptr);
    // Offset 0 is the size word, which lies in the header before the first slot at 8.
    EXPECT_EQ(Common::GetMessageText(Common::MessageKey{0}), nullptr);
    // Offset 10 falls in the middle of the slot that covers bytes 8 to 11.
    EXPECT_EQ(Common::GetMessageText(Common::MessageKey{10}), nullptr);
}

TEST(MessageCatalogueDeathTest, LookupsThroughAGivenCatalogue) {
    InFreshProcess([]() -> std::string {
        // This must come before any lookup in the child, since the first one loads whichever
        // catalogue is set at that moment.
        Common::SetBuiltinCatalogue(kMixed.data(), kMixed.size());
        const char* narrow = Common::GetNarrowMessageText(Common::MessageKey{8});
        if (narrow == nullptr || std::string(narrow) != "xyz") return "key 8";
        if (Common::GetCurrentMessageCatalogue() != kMixed.data()) return "catalogue used in place";
        const char* high = Common::GetNarrowMessageText(Common::MessageKey{16});
        if (high == nullptr || std::string(high) != "\xE9") return "key 16";
        // Held as void because the text starts at the odd offset 27, and reading it through a
        // WChar pointer would be a misaligned access.
        const void* wide = Common::GetMessageText(Common::MessageKey{12});
        // The length 4 is given because the expected bytes contain zeros, at which the string
        // constructor would otherwise stop.
        if (wide == nullptr || Utf16Bytes(wide) != std::string("\xE9\0t\0", 4)) return "key 12";
        if (wide != Common::GetMessageText(Common::MessageKey{12})) return "same pointer";
        if (!Common::IsMessageCatalogueText(high)) return "inside";
        // The slots end at 20, where the lowest text begins; a lookup there would take the bytes
        // of "xyz" for a distance.
        if (Common::GetMessageText(Common::MessageKey{20}) != nullptr) return "key beyond the slots";
        return "";
    });
}

TEST(MessageCatalogueDeathTest, FirstLoadKeepsLastErrorAndErrno) {
    InFreshProcess([]() -> std::string {
        if (::open("/nonexistent-kestrin/none", O_RDONLY) != -1) return "open succeeded";
        // Saved at once, before another call can overwrite errno.
        const int err = errno;
        Platform::SetLastErrorFromErrno(err);
        const uint32_t lastError = Platform::GetLastError();
        // The first lookup in this process, so the load happens here, between the saved values and
        // the checks.
        if (Common::GetMessageText(Common::MessageKey{428}) == nullptr) return "no text";
        if (errno != err) return "errno changed";
        if (Platform::GetLastError() != lastError || lastError != Platform::kErrorFileNotFound)
            return "last error changed";
        return "";
    });
}

TEST(MessageCatalogueDeathTest, ConcurrentFirstLookupsLoadOnce) {
    InFreshProcess([]() -> std::string {
        const Common::WChar* seen[8] = {};
        std::vector<std::thread> threads;
        // Each thread writes to its own array element, and the joins below make those writes
        // visible before they are compared. The reference capture refers to the element, so it
        // stays valid after the loop step ends.
        for (auto& slot : seen)
            threads.emplace_back([&slot] { slot = Common::GetMessageText(Common::MessageKey{428}); });
        for (auto& t : threads) t.join();
        for (const auto* text : seen)
            if (text == nullptr || text != seen[0]) return "threads saw different texts";
        return "";
    });
}

TEST(MessageCatalogueDeathTest, FreeFallsBackToTheBuiltinCatalogue) {
    InFreshProcess([]() -> std::string {
        if (Common::LoadMessageCatalogue(kSmall.data(), kSmall.size()) == nullptr) return "load";
        // kSmall has no slot 428, so this text comes from the built-in catalogue: loading a block
        // does not by itself make lookups use it.
        if (Common::GetMessageText(Common::MessageKey{428}) == nullptr) return "lookup";
        Common::FreeMessageCatalogues();
        if (Common::GetCurrentMessageCatalogue() != kEmbeddedToolCatalogue) return "current after free";
        const Common::WChar* text = Common::GetMessageText(Common::MessageKey{428});
        if (text == nullptr || Common::WString(text) != u"Success") return "lookup after free";
        return "";
    });
}

TEST(MessageCatalogueDeathTest, NoCatalogueAbortsAtTheFirstLookup) {
    // InFreshProcess cannot serve here, as it expects exit code 0 and this child has to die by
    // SIGABRT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Common::SetBuiltinCatalogue(nullptr, 0);
            Common::GetMessageText(Common::MessageKey{428});
        },
        testing::KilledBySignal(SIGABRT), "");
}

TEST(MessageCatalogueDeathTest, ForeignOrMismatchedCatalogueAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Key 8 is a valid slot of kSmall, so the abort comes from the stamp 452 and not from the key.
    // The child runs this test from its start and builds its own block.
    static const Bytes launcher = WithWord(kSmall, 4, 452);
    EXPECT_EXIT(
        {
            Common::SetBuiltinCatalogue(launcher.data(), launcher.size());
            Common::GetMessageText(Common::MessageKey{8});
        },
        testing::KilledBySignal(SIGABRT), "");
    // The size word says 23 for a block of 22 bytes; key 12 is valid, so again only the header is
    // at fault.
    static const Bytes longer = WithWord(kSmall, 0, 23);
    EXPECT_EXIT(
        {
            Common::SetBuiltinCatalogue(longer.data(), longer.size());
            Common::GetNarrowMessageText(Common::MessageKey{12});
        },
        testing::KilledBySignal(SIGABRT), "");
}

} // namespace
