// The directory library's error record and code texts.
#include <cstring>
#include <gtest/gtest.h>

#include "storage_abi/vessa3.h"

namespace {

TEST(Vessa3Error, FiniReleasesWhatTheCallerPutIntoTheRecord) {
    vs_error error;
    vs_error_init(&error);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.data, nullptr);
    EXPECT_FALSE(vs_error_is_io(-QELT_EIO, &error)); // no detail yet
    // The storage adapter copies an error chain into the record with the runtime's heap.
    error.code = -QELT_EIO;
    error.type = VS_ERROR_SERIALIZED;
    error.data = __qelt_malloc(0, "test", 1, 32);
    error.length = 32;
    EXPECT_TRUE(vs_error_is_io(-QELT_EIO, &error));
    EXPECT_FALSE(vs_error_is_io(0, &error));
    EXPECT_FALSE(vs_error_is_io(-QELT_EIO, nullptr));
    vs_error_fini(&error); // frees the block (a leak or a wrong free shows under the sanitizers)
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.data, nullptr);
    vs_error_fini(&error); // twice is harmless
}

TEST(Vessa3Error, CodeTexts) {
    EXPECT_STREQ(vs_strerror(-QELT_ENOENT), qelt_strerror(QELT_ENOENT));
    EXPECT_STREQ(vs_strerror(-QELT_EQUOTA), "Quota exceeded");
    EXPECT_STREQ(vs_strerror(VS_ENOENT), "File not found");
    EXPECT_STREQ(vs_strerror(VS_EUSAGE), "Invalid usage");
    EXPECT_STREQ(vs_strerror(-5000), "Unknown storage error");
    EXPECT_STREQ(vs_strerror(-QELT_MAX_CODE), "Runtime error");
}

} // namespace
