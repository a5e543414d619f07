// A 32 MiB deflated member read through the ZIP reader (64 KiB reads, CRC included) against
// zlib's raw inflate of the same compressed bytes into the same buffer size with a CRC; the same
// member zstd-compressed (as the launcher's payload is: a window of 128 KiB) through the reader
// against libzstd's streaming decoder alike. The ratio of the two times of each pair is the
// reader's overhead.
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

// The member, compressed as the launcher's payload is: zstd level 19 with a window of 128 KiB.
const ZipTest::Bytes& ZstdFrame() {
    static const ZipTest::Bytes frame = [] {
        ZSTD_CCtx* context = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 17);
        ZipTest::Bytes out(ZSTD_compressBound(kMemberSize), '\0');
        const size_t size = ZSTD_compress2(context, out.data(), out.size(), MemberData().data(), kMemberSize);
        ZSTD_freeCCtx(context);
        out.resize(ZSTD_isError(size) ? 0 : size);
        return out;
    }();
    return frame;
}

void ReadThroughTheReader(benchmark::State& state, uint16_t method) {
    ZipTest::Member member{"big.txt", MemberData(), method};
    if (method == 93) member.packed = ZstdFrame();
    const ZipTest::Bytes archive = ZipTest::Write({member});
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

void BM_ZipReader(benchmark::State& state) { ReadThroughTheReader(state, 8); }
BENCHMARK(BM_ZipReader)->Unit(benchmark::kMillisecond);

void BM_ZipReaderZstd(benchmark::State& state) { ReadThroughTheReader(state, 93); }
BENCHMARK(BM_ZipReaderZstd)->Unit(benchmark::kMillisecond);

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

void BM_ZstdStream(benchmark::State& state) {
    const ZipTest::Bytes& frame = ZstdFrame();
    std::vector<unsigned char> buffer(kChunk);
    // One decoder for every round, as the reader keeps one for the thread's members.
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    for (auto _ : state) {
        ZSTD_DCtx_reset(decoder, ZSTD_reset_session_only);
        ZSTD_inBuffer input{frame.data(), frame.size(), 0};
        uLong crc = 0;
        uint64_t total = 0;
        size_t rc = 1;
        while (rc != 0 && !ZSTD_isError(rc)) {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            rc = ZSTD_decompressStream(decoder, &output, &input);
            crc = crc32(crc, buffer.data(), static_cast<uInt>(output.pos));
            total += output.pos;
        }
        if (total != kMemberSize) state.SkipWithError("zstd failed");
        benchmark::DoNotOptimize(crc);
    }
    ZSTD_freeDCtx(decoder);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMemberSize));
}
BENCHMARK(BM_ZstdStream)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
