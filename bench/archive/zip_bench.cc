// A 32 MiB deflated member read through the ZIP reader (64 KiB reads, CRC included) against
// zlib's raw inflate of the same compressed bytes into the same buffer size with a CRC. The
// ratio of the two times is the reader's overhead.
#include <benchmark/benchmark.h>
#include <random>
#include <vector>

#include "../../tests/archive/zip_writer.h"
#include "file/memory_file.h"
#include "file/zip_dir.h"

namespace {

constexpr size_t kMemberSize = 32u << 20;
constexpr size_t kChunk = 1u << 16;

const ZipTest::Bytes& MemberData() {
    static const ZipTest::Bytes data = [] {
        std::mt19937 random(7);
        ZipTest::Bytes d(kMemberSize, '\0');
        // Text-like data: words from a small vocabulary, compressing about 3:1.
        static const char* words[] = {"archive ", "member ", "central ", "directory ",
                                      "inflate ", "record ", "x1 ",      "9f "};
        size_t i = 0;
        while (i < d.size()) {
            const char* w = words[random() % 8];
            for (; *w && i < d.size(); ++w) d[i++] = *w;
        }
        return d;
    }();
    return data;
}

void BM_ZipReader(benchmark::State& state) {
    const ZipTest::Bytes archive = ZipTest::Write({{"big.txt", MemberData(), 8}});
    auto file = Common::MemoryFile::Create();
    file->Write(archive.data(), archive.size());
    auto dir = CreateZipDir(std::move(file));
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        std::unique_ptr<si_file> member(dir->OpenI(u"big.txt", false));
        uint64_t total = 0, got = 0;
        do {
            member->Read(buffer.data(), buffer.size(), got);
            total += got;
        } while (got != 0 && !member->HasError());
        if (member->HasError() || total != kMemberSize) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMemberSize));
}
BENCHMARK(BM_ZipReader)->Unit(benchmark::kMillisecond);

void BM_ZlibRawInflate(benchmark::State& state) {
    const ZipTest::Bytes packed = ZipTest::Deflate(MemberData());
    std::vector<unsigned char> buffer(kChunk);
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, -MAX_WBITS);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
        z.avail_in = static_cast<uInt>(packed.size());
        uLong crc = 0;
        uint64_t total = 0;
        int rc = Z_OK;
        while (rc == Z_OK) {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            rc = inflate(&z, Z_SYNC_FLUSH);
            const size_t n = buffer.size() - z.avail_out;
            crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
            total += n;
        }
        inflateEnd(&z);
        if (total != kMemberSize) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMemberSize));
}
BENCHMARK(BM_ZlibRawInflate)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
