// File records over the storage client: reads and writes in pieces of at most 16 MiB, the other
// file operations one request each.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "vessa3/internal.h"

namespace vessa3 {

namespace {

// Runs file operations against a handle text the server gave out at open. OpenFile creates the
// File and its operation table, the operations send that handle with each request, and Close ends
// it and frees the record. PRead and PWrite loop over pieces and carry on after short answers,
// while the other operations pass through Simple. Every File holds its own client reference, so it
// does not depend on the directory record staying alive.
constexpr uint32_t kMaxPiece = 16u << 20; // the protocol's largest read or write

// The time-outs are a copy taken at open, so changing the directory's afterwards does not affect
// this file. The public part's path points into path, which must stay unchanged.
struct File {
    vs_file pub{};
    vaultix_client* client = nullptr;
    std::string fh;
    std::string path;
    vs_dir_timeouts timeouts{};
};

File* Of(vs_file* file) { return static_cast<File*>(file->private_); }

// The time-out of a request of kind `index`, held to the directory's (the upper bound of every
// request of the directory and of its files; 0 is none).
int32_t Timeout(const File* file, int index) {
    const uint32_t own = file->timeouts.value[index], bound = file->timeouts.value[0];
    // With own 5000 and bound 3000 the result is 3000. A zero on one side yields the other side,
    // because a plain minimum would turn "none" into the winner; two zeros stay 0.
    return RequestTimeout(own == 0 ? bound : bound == 0 ? own : std::min(own, bound));
}

// Sends the file's handle plus the extra parameters. The endpoint doubles as the function name in
// the error record.
int32_t Simple(File* file, const char* endpoint, std::initializer_list<vxs_param> extra, int timeout_index,
               vs_error* error, Json::Value* answer = nullptr, const void* body = nullptr,
               size_t body_length = 0, const char* content_type = nullptr) {
    // Room for the handle and three extras; the callers here pass one at most, and a longer list
    // needs a larger array.
    vxs_param params[4];
    uint32_t n = 0;
    params[n++] = {"fh", file->fh.c_str()};
    for (const vxs_param& p : extra) params[n++] = p;
    const char* method = std::strcmp(endpoint, "fstat") == 0 ? "GET" : "POST";
    vxs_call call = vxs_make_call(method, endpoint, params, n, body, body_length, content_type,
                                  Timeout(file, timeout_index));
    return Send(file->client, &call, endpoint, file->path, error, answer);
}

// Subtracts from the maximum because offset + count could overflow. At offset INT64_MAX - 10 a
// count of 10 passes and 11 does not.
bool RangeOk(int64_t offset, uint32_t count) { return offset >= 0 && offset <= INT64_MAX - count; }

// Reads `count` bytes at `offset`. A read answer may be shorter than asked for only at the end of
// the file (X-VXS-Size, the file's size when it was read): a shorter one before it is continued,
// and a continuation that brings nothing is a lost answer (-4).
int32_t PRead(vs_file* record, void* buffer, uint32_t count, int64_t offset, vs_error* error) {
    File* file = Of(record);
    if (buffer == nullptr && count != 0) return -QELT_EINVAL;
    // A larger request becomes a shorter read, not an error, so the caller has to go by the
    // returned count.
    count = std::min<uint32_t>(count, INT32_MAX); // the answer is a 32-bit count
    if (!RangeOk(offset, count)) {
        SetError(error, -QELT_EINVAL, VS_ERROR_RUNTIME, "pread", file->path, "offset out of range");
        return -QELT_EINVAL;
    }
    uint32_t done = 0;
    // 40 MiB is read as 16, 16 and 8 MiB. A count of 0 sends no request and answers 0.
    while (done < count) {
        const uint32_t piece = std::min(count - done, kMaxPiece);
        const int64_t at = offset + done;
        const std::string off = std::to_string(at), len = std::to_string(piece);
        const vxs_param params[] = {{"fh", file->fh.c_str()}, {"off", off.c_str()}, {"len", len.c_str()}};
        vxs_call call = vxs_make_call("GET", "read", params, 3, nullptr, 0, nullptr, Timeout(file, 1));
        // The bytes land directly in the caller's buffer behind those already read, and the
        // capacity limits this answer to its piece.
        call.read_buffer = static_cast<char*>(buffer) + done;
        call.read_capacity = piece;
        const int32_t rc = vxs_ops(file->client)->call(file->client, &call);
        // This request does not pass through Send, so its answer text has to be freed here, before
        // any of the exits below.
        std::free(call.json);
        // An error replaces the count, even when earlier pieces have already been placed in the
        // buffer.
        if (rc != 0) {
            SetError(error, rc < 0 ? rc : -QELT_EIO, VS_ERROR_RUNTIME, "pread", file->path, call.message);
            return rc < 0 ? rc : -QELT_EIO;
        }
        // Without the size, a short answer at the end of the file could not be told from one that
        // was cut off.
        if (call.file_size < 0) {
            SetError(error, -QELT_EIO, VS_ERROR_RUNTIME, "pread", file->path,
                     "the read answer does not give the file's size");
            return -QELT_EIO;
        }
        const auto got = static_cast<uint32_t>(call.read_length);
        done += got;
        if (got == piece) continue;
        // For a file of 100 bytes and a read of 4096 at 0, 100 bytes end the loop with 100. If 60
        // arrive, 60 is below 100 and the next request asks for 4036 at 60. A read at 200 brings 0
        // bytes and ends with 0, since 200 is past the size.
        if (at + static_cast<int64_t>(got) >= call.file_size) break; // the end of the file
        if (got == 0) {
            SetError(error, -QELT_EDISCONNECT, VS_ERROR_RUNTIME, "pread", file->path,
                     "the server's answer ended before the end of the file");
            return -QELT_EDISCONNECT;
        }
    }
    return static_cast<int32_t>(done);
}

// Writes all `count` bytes at `offset`: a shorter write answer is continued with the rest, an
// answer that wrote nothing of a non-empty piece is an error.
int32_t PWrite(vs_file* record, int32_t, const void* buffer, uint32_t count, int64_t offset,
               vs_error* error) {
    File* file = Of(record);
    if (buffer == nullptr && count != 0) return -QELT_EINVAL;
    count = std::min<uint32_t>(count, INT32_MAX);
    if (!RangeOk(offset, count)) {
        SetError(error, -QELT_EINVAL, VS_ERROR_RUNTIME, "pwrite", file->path, "offset out of range");
        return -QELT_EINVAL;
    }
    uint32_t done = 0;
    // Pieces already written stay written when a later one fails; the caller then gets the error,
    // not the partial count.
    while (done < count) {
        const uint32_t piece = std::min(count - done, kMaxPiece);
        const std::string off = std::to_string(offset + done);
        Json::Value answer;
        const int32_t rc =
            Call(file->client, "PUT", "write", {{"fh", file->fh.c_str()}, {"off", off.c_str()}},
                 Timeout(file, 2), "pwrite", file->path, error, &answer,
                 static_cast<const char*>(buffer) + done, piece, "application/octet-stream");
        if (rc != 0) return rc;
        int64_t written;
        // A count above the piece must be refused: done could pass count, and the unsigned count -
        // done would wrap to a huge remainder.
        if (!ReadInt64(answer["written"], &written) || written > piece) {
            SetError(error, -QELT_EIO, VS_ERROR_RUNTIME, "pwrite", file->path, "unreadable write answer");
            return -QELT_EIO;
        }
        // Carrying on with no progress would repeat the same request without end.
        if (written == 0) {
            SetError(error, -QELT_EIO, VS_ERROR_RUNTIME, "pwrite", file->path,
                     "the server wrote none of the bytes");
            return -QELT_EIO;
        }
        done += static_cast<uint32_t>(written);
    }
    return static_cast<int32_t>(done);
}

// Shares time-out slot 2 with write, trunc and punch; read uses slot 1, lock and close slot 4.
int32_t Sync(vs_file* record, int32_t, vs_error* error) { return Simple(Of(record), "sync", {}, 2, error); }

int32_t Trunc(vs_file* record, int64_t size, vs_error* error) {
    File* file = Of(record);
    if (size < 0) {
        SetError(error, -QELT_EINVAL, VS_ERROR_RUNTIME, "trunc", file->path, "negative size");
        return -QELT_EINVAL;
    }
    const std::string text = std::to_string(size);
    return Simple(file, "trunc", {{"size", text.c_str()}}, 2, error);
}

int32_t Punch(vs_file* record, uint32_t count, const vs_range* ranges, vs_error* error) {
    File* file = Of(record);
    if (ranges == nullptr && count != 0) return -QELT_EINVAL;
    // Builds a JSON array of offset and length pairs, such as [[0,4096],[8192,4096]]; a count of 0
    // sends []. The ranges are all checked before the request goes out, so one negative value
    // means that no hole is punched.
    std::string body = "[";
    for (uint32_t i = 0; i < count; ++i) {
        if (ranges[i].offset < 0 || ranges[i].length < 0) {
            SetError(error, -QELT_EINVAL, VS_ERROR_RUNTIME, "punch_holes", file->path, "negative range");
            return -QELT_EINVAL;
        }
        if (i != 0) body += ',';
        body.append(1, '[').append(std::to_string(ranges[i].offset)).append(1, ',');
        body.append(std::to_string(ranges[i].length)).append(1, ']');
    }
    body += "]";
    return Simple(file, "punch", {}, 2, error, nullptr, body.data(), body.size(), "application/json");
}

int32_t StatOp(vs_file* record, vs_stat* st, vs_error* error) {
    File* file = Of(record);
    if (st == nullptr) return -QELT_EINVAL;
    Json::Value answer;
    // Slot 0 is the directory's bound itself, so this request has no separate limit.
    const int32_t rc = Simple(file, "fstat", {}, 0, error, &answer);
    if (rc != 0) return rc;
    if (!ReadStat(answer, st)) {
        SetError(error, -QELT_EIO, VS_ERROR_RUNTIME, "fstat", file->path, "unreadable stat answer");
        return -QELT_EIO;
    }
    return 0;
}

int32_t Lock(vs_file* record, int32_t kind, vs_error* error) {
    const std::string text = std::to_string(kind < 0 ? 3 : kind); // the server refuses other kinds
    return Simple(Of(record), "lock", {{"kind", text.c_str()}}, 4, error);
}

int32_t Close(vs_file* record, vs_error* error) {
    File* file = Of(record);
    // The request needs the record's handle and client, so it comes before both are released. The
    // record is freed even when the server reports an error: after this returns, the handle must
    // not be used or closed again.
    const int32_t rc = Simple(file, "close", {}, 4, error);
    vaultix_client* client = file->client;
    delete file;
    vxs_ops(client)->put(client);
    return rc;
}

} // namespace

// Expects non-null name and out, which OpenFileOp has checked.
int32_t OpenFile(Dir* dir, const char* name, int32_t flags, vs_file** out, vs_error* error) {
    *out = nullptr;
    const std::string path = Resolve(dir->path, name);
    // Sent as unsigned, so flags with the top bit set carry no minus sign: -1 goes out as
    // 4294967295.
    const std::string flag_text = std::to_string(static_cast<uint32_t>(flags));
    Json::Value answer;
    const int32_t rc =
        Call(dir->client, "POST", "open", {{"path", path.c_str()}, {"flags", flag_text.c_str()}},
             RequestTimeout(dir->timeouts.value[4]), "open", path, error, &answer);
    if (rc != 0) return rc;
    // An empty handle is refused as well, since later requests identify the file by this text
    // alone.
    if (!answer["fh"].isString() || answer["fh"].asString().empty()) {
        SetError(error, -QELT_EIO, VS_ERROR_RUNTIME, "open", path, "unreadable open answer");
        return -QELT_EIO;
    }
    auto* file = new (std::nothrow) File;
    // The close gets no error record and its result is ignored, so the caller sees the lack of
    // memory and not the outcome of the clean-up.
    if (file == nullptr) {
        // Nothing must stay open on the server for a record we cannot make.
        Call(dir->client, "POST", "close", {{"fh", answer["fh"].asCString()}}, 0, "close", path, nullptr);
        return -QELT_ENOMEM;
    }
    // Given back in Close, which keeps the client in place for as long as the file is open.
    vxs_ops(dir->client)->get(dir->client);
    file->client = dir->client;
    file->fh = answer["fh"].asString();
    file->path = path;
    file->timeouts = dir->timeouts;
    file->pub.ctx = vxs_ops(dir->client)->process(dir->client);
    file->pub.path = file->path.c_str();
    file->pub.private_ = file;
    file->pub.ops = vs_file_ops{Guard<PRead>::Call,
                                Guard<PWrite>::Call,
                                nullptr,
                                nullptr,
                                Guard<Sync>::Call,
                                Guard<Trunc>::Call,
                                Guard<Punch>::Call,
                                Guard<StatOp>::Call,
                                Guard<Close>::Call,
                                Guard<Lock>::Call};
    *out = &file->pub;
    return 0;
}

} // namespace vessa3
