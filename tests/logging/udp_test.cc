// The loopback datagrams: record packets byte for byte, the malformed-packet table, channel lists
// over several packets, the listener's scan, and the gate with its remote filter against a
// receiver played by the test.
#include "logging/udp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include "logging/gate_backend.h"
#include "logging/manager.h"
#include "logging/self_trace.h"
#include "logging/standard_services.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::Capture;

// Overwrites four bytes of a finished packet, lowest byte first, as the packet's 32-bit fields are
// laid out: 5000 becomes 88 13 00 00. It never grows the vector, so `at` + 4 must not pass its
// end.
void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Two lower-case digits a byte. Stopping at the end of `bytes` makes a packet that is too short
// show up as a differing string instead of a read past the vector.
std::string Hex(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    std::string out;
    char piece[4];
    for (size_t i = from; i < from + count && i < bytes.size(); ++i) {
        std::snprintf(piece, sizeof piece, "%02x", bytes[i]);
        out += piece;
    }
    return out;
}

// Its values are picked so that a wrong width or byte order shows: the code 0xFFF0 would reveal a
// sign extension, and each byte of the thread id differs. The malformed cases below depend on its
// lengths, a message of 5 and a name of 3 bytes.
RecordPacket Sample() {
    RecordPacket packet;
    packet.serial = 1;
    packet.level = 3;
    packet.module = 0x12;
    packet.code = 0xFFF0;
    packet.threadId = 0x0102030405060708ull;
    packet.time = "2022-12-23 15:22:09:123 ";
    packet.message = "hello";
    packet.channel = "net";
    return packet;
}

TEST(RecordPacket, EncodesByteForByteAndDecodesBack) {
    const std::vector<uint8_t> bytes = EncodeRecordPacket(Sample());
    // A header of 68 bytes, the message and the name, each with its NUL: 68 + 5 + 1 + 3 + 1 = 78.
    ASSERT_EQ(bytes.size(), 70u + 5 + 3);
    EXPECT_EQ(Hex(bytes, 0, 40),
              "4e705367"         // "NpSg"
              "4e000000"         // total 78
              "01000000"         // serial
              "03000000"         // level
              "12000000"         // module
              "f0ff0000"         // code, zero-extended
              "0807060504030201" // thread id
              "49000000"         // message NUL at 68 + 5
              "4a000000");       // name at 69 + 5
    // The time text has 24 characters in a field of 28, so four NULs fill it up. The explicit
    // lengths here and below are needed because a plain literal would end at its first NUL.
    EXPECT_EQ(std::string(bytes.begin() + 40, bytes.begin() + 68),
              std::string("2022-12-23 15:22:09:123 \0\0\0\0", 28));
    EXPECT_EQ(std::string(bytes.begin() + 68, bytes.end()), std::string("hello\0net\0", 10));

    RecordPacket back;
    // The decoder answers the number of bytes it used, which is how a scan over several packets
    // can find the next one; 0 means refused.
    ASSERT_EQ(DecodeRecordPacket(bytes.data(), bytes.size(), back), bytes.size());
    EXPECT_EQ(back.serial, 1u);
    EXPECT_EQ(back.level, 3);
    EXPECT_EQ(back.module, 0x12);
    EXPECT_EQ(back.code, 0xFFF0);
    EXPECT_EQ(back.threadId, 0x0102030405060708ull);
    EXPECT_EQ(back.time, "2022-12-23 15:22:09:123 ");
    EXPECT_EQ(back.message, "hello");
    EXPECT_EQ(back.channel, "net");
}

// The bound leaves 16314 bytes for message and name together, after the 68-byte header and the two
// NULs. With the name "net" the message gets 16311 of them. The message gives way, never the name.
TEST(RecordPacket, LongMessagesAreCutToFitThePacketBound) {
    RecordPacket packet = Sample();
    const std::string longText(20000, 'm');
    packet.message = longText;
    std::vector<uint8_t> bytes = EncodeRecordPacket(packet);
    EXPECT_EQ(bytes.size(), kMaxRecordPacket); // at the bound: 16314 - 3 message bytes
    RecordPacket back;
    ASSERT_EQ(DecodeRecordPacket(bytes.data(), bytes.size(), back), kMaxRecordPacket);
    EXPECT_EQ(back.message.size(), 16314u - 3);

    // 16311 bytes are the longest message that goes through whole; the next case has 16312 and
    // gives a packet of the same size.
    const std::string fits(16314 - 3, 'm');
    packet.message = fits; // exactly fits
    EXPECT_EQ(EncodeRecordPacket(packet).size(), kMaxRecordPacket);
    const std::string onePast(16314 - 2, 'm');
    packet.message = onePast; // cut by one
    EXPECT_EQ(EncodeRecordPacket(packet).size(), kMaxRecordPacket);

    // The name alone already fills the bound, and since it is not shortened no packet can be made:
    // the answer is empty.
    const std::string hugeName(kMaxRecordPacket, 'n');
    packet.channel = hugeName;
    EXPECT_TRUE(EncodeRecordPacket(packet).empty());
}

// Each case damages one thing in a good packet of 78 bytes, so that a refusal can be put down to
// that one check. The limits are tried at their first wrong value, such as a total of 69 where 70
// is the least, or 79 where only 78 bytes came.
TEST(RecordPacket, MalformedPacketsAreRefused) {
    const std::vector<uint8_t> good = EncodeRecordPacket(Sample());
    struct Case {
        const char* what;
        size_t at; // where a 32-bit value is written, or SIZE_MAX to cut the packet
        uint32_t value;
    };
    const Case cases[] = {
        {"shorter than the header", SIZE_MAX, 67}, {"total below 70", 4, 69},
        {"total beyond the datagram", 4, 79},      {"message end below 68", 32, 67},
        {"message end at the total", 32, 78},      {"name offset at the total", 36, 78},
        {"name without NUL", 36, 77 + 0}, // the last byte is the NUL: point past a non-NUL run below
        {"time text without NUL", 40, 0x41414141},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good;
        if (c.at == SIZE_MAX) {
            bytes.resize(c.value);
        } else if (std::strcmp(c.what, "name without NUL") == 0) {
            // The name is the last text of the packet, so its NUL is the very last byte; without
            // it the name would run on past the datagram.
            bytes.back() = 'x';
        } else if (c.at == 40) {
            // The whole field from 40 to 67 has to be filled: the sample's NULs stand at 64 to 67,
            // and a single 32-bit value at 40 would leave them in place.
            std::memset(&bytes[40], 'A', 28);
        } else {
            PutU32(bytes, c.at, c.value);
        }
        RecordPacket out;
        // A value no sample carries, to show afterwards that a refused packet leaves the caller's
        // record as it was.
        out.level = -7;
        EXPECT_EQ(DecodeRecordPacket(bytes.data(), bytes.size(), out), 0u);
        EXPECT_EQ(out.level, -7); // nothing filled
    }
}

// A socket of the test in the family's range, standing for another process.
class Peer {
public:
    // Bind answers the port it took, 0 when none was free. Several peers can live in one test
    // because each takes another port of the range.
    Peer() { EXPECT_NE(m_socket.Bind(24100, 24300), 0); }
    UDPSocket& Socket() { return m_socket; }
    sockaddr_in Address() const {
        sockaddr_in a{};
        MakeAddress("127.0.0.1", m_socket.GetPort(), a);
        return a;
    }
    // The next datagram within 10 s (empty when none).
    std::vector<uint8_t> Next(int waitMs = 10000) {
        // With a wait of 0 this only looks at what has already arrived, which is enough after a
        // call that would have sent its answer before returning.
        pollfd p{m_socket.Descriptor(), POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return {};
        std::vector<uint8_t> buffer(kListenerBufferSize);
        sockaddr_in sender{};
        // The buffer starts at the listener's full size and is then cut to the bytes received, so
        // callers can use its size as the datagram's length.
        buffer.resize(m_socket.GetReceived(buffer.data(), buffer.size(), sender));
        return buffer;
    }

private:
    UDPSocket m_socket;
};

class Delivery : public LoggingTest::Fixture {};

// One buffer holds, in this order, two stray bytes, two good records, a record with a false total,
// a list request of length 0 and a record for a pattern name. Only the two good ones may count as
// delivered.
TEST_F(Delivery, ScanDeliversValidPacketsAndSkipsTheRest) {
    Capture net("net");
    ASSERT_EQ(net.TuneAs("net", DEBUG_TRACE, 0), 0u);
    // The tag differs from the channel's name on purpose: an entry starting with "default" proves
    // that the record came through this capture.
    Capture fallback("default");
    ASSERT_EQ(fallback.TuneAs("dflt", DEBUG_TRACE, 0), 0u);
    ASSERT_EQ(Manager().SetDefaultChannel("dflt"), 0u);
    Peer peer, listener;

    RecordPacket one = Sample();
    RecordPacket two = Sample();
    two.message = "second";
    two.channel = ""; // the receiver's default channel
    std::vector<uint8_t> data = {'x', 'y'};
    for (const RecordPacket& p : {one, two}) {
        const std::vector<uint8_t> bytes = EncodeRecordPacket(p);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> broken = EncodeRecordPacket(one);
    // From here to the end of the buffer only 78 + 8 + 80 = 166 bytes remain, so a total of 5000
    // cannot be true.
    PutU32(broken, 4, 5000); // longer than what is left
    data.insert(data.end(), broken.begin(), broken.end());
    const uint8_t emptyRequest[] = {'G', 'p', 'S', 'g', 0, 0, 0, 0};
    data.insert(data.end(), emptyRequest, emptyRequest + 8);
    const std::vector<uint8_t> pattern = [] {
        RecordPacket p = Sample();
        // A name that is a pattern would match every channel here if it were taken as one. The
        // count of 2 and the single entry in each capture show that it reaches none.
        p.channel = "re:.*";
        return EncodeRecordPacket(p);
    }();
    data.insert(data.end(), pattern.begin(), pattern.end());

    EXPECT_EQ(NetDeliver(Manager(), listener.Socket(), peer.Address(), data.data(), data.size()), 2u);
    EXPECT_EQ(net.Entries(), std::vector<std::string>({"net|3|hello"}));
    EXPECT_EQ(fallback.Entries(), std::vector<std::string>({"default|3|second"}));
    EXPECT_TRUE(peer.Next(0).empty()); // the request of length 0 was not answered
}

TEST_F(Delivery, ChannelListOfThreePacketsIsReadWhole) {
    // 150 channels with a prefix of 200 characters make at least 30000 bytes of list, which forces
    // the answer to be split over packets.
    const std::string prefix(200, 'p');
    for (int i = 0; i < 150; ++i) {
        NullConfig config;
        config.msgprefix = prefix;
        // Numbering from 1000 keeps all names the same length, so their alphabetical order is also
        // their numerical order and list[7] is "ch1007".
        ASSERT_EQ(Manager().TuneChannel(("ch" + std::to_string(1000 + i)).c_str(), config), 0u);
    }
    ASSERT_EQ(Manager().SetDefaultChannel("ch1007"), 0u);
    Peer peer, listener;
    const std::vector<uint8_t> request = EncodeListRequest();
    // The reply goes to the address given as the sender's, so it is `peer` that collects the
    // packets.
    NetDeliver(Manager(), listener.Socket(), peer.Address(), request.data(), request.size());

    std::vector<ChannelListEntry> list;
    std::string magics;
    for (;;) {
        const std::vector<uint8_t> packet = peer.Next();
        // Ends the test when a packet is missing, and also guards the reading of the four magic
        // bytes below.
        ASSERT_FALSE(packet.empty());
        magics += std::string(packet.begin(), packet.begin() + 4) + " ";
        // Each call appends its entries to the same list and answers whether more packets follow:
        // true for the two "CpSg" packets, false for the closing "LpSg".
        if (!ParseChannelList(packet.data(), packet.size(), list)) break;
    }
    EXPECT_EQ(magics, "CpSg CpSg LpSg ");
    ASSERT_EQ(list.size(), 150u);
    EXPECT_EQ(list[0].name, "ch1000");
    EXPECT_EQ(list[149].name, "ch1149");
    EXPECT_EQ(list[7].flags, kEntryDefault);
    EXPECT_EQ(list[8].flags, 0u);
    EXPECT_EQ(list[3].config->GetType(), static_cast<uint32_t>(LOG_TYPE_NULL));
    EXPECT_EQ(list[3].config->msgprefix, prefix);
}

TEST(ChannelList, DamagedEntryKeepsWhatWasRead) {
    // Room for the list header: the magic, the total length at 4 and the number of entries at 8.
    // The last two are filled in once the entries are appended.
    std::vector<uint8_t> packet(12, 0);
    std::memcpy(packet.data(), "LpSg", 4);
    FileConfig file;
    file.file = "x.log";
    AppendChannelEntry(packet, "a", 0, file);
    AppendChannelEntry(packet, "b", 1, NullConfig());
    packet.resize(packet.size() - 3); // the second entry runs past the datagram
    // The total is set to the shortened size, so that the header agrees with the datagram and the
    // damage is met only inside the second entry. The count still promises two.
    PutU32(packet, 4, static_cast<uint32_t>(packet.size()));
    PutU32(packet, 8, 2);
    std::vector<ChannelListEntry> list;
    EXPECT_FALSE(ParseChannelList(packet.data(), packet.size(), list));
    ASSERT_EQ(list.size(), 1u);
    // The cast holds only because entry "a" was written from a FileConfig and the parser makes a
    // config of the same kind.
    EXPECT_EQ(static_cast<FileConfig&>(*list[0].config).file, "x.log");

    const uint8_t notAList[12] = {'X', 'p', 'S', 'g'};
    EXPECT_FALSE(ParseChannelList(notAList, sizeof notAList, list));
    // A packet with a foreign magic adds nothing and does not clear what the list already held.
    EXPECT_EQ(list.size(), 1u);
}

// The gate against a receiver the test plays: the list request is answered before the first
// write, so the write finds the reply waiting.
class Gate : public LoggingTest::Fixture {
protected:
    // Starts the gate against the test's receiver. With the filter on, opening sends a list
    // request of 8 bytes; it is taken off the receiver's socket here, or Send would later mistake
    // it for the record.
    void Open(bool filter) {
        GateConfig config;
        config.server = "127.0.0.1";
        config.port = m_receiver.Socket().GetPort();
        config.filter = filter;
        config.level = DEBUG_TRACE;
        m_gate = std::make_unique<GateBackend>(Manager(), 24100, 24300);
        ASSERT_EQ(m_gate->SetConfig("g", config), 0u);
        if (filter) {
            const std::vector<uint8_t> request = m_receiver.Next();
            ASSERT_EQ(std::string(request.begin(), request.end()), std::string("GpSg\x08\0\0\0", 8));
        }
    }
    // Plays the receiver's reply, all in one closing packet. It must leave from the receiver's own
    // socket, since the gate ignores lists from any other sender. A `defaultIndex` beyond the
    // channels marks none as default.
    void Answer(const std::vector<std::pair<std::string, ChannelConfig*>>& channels, uint32_t defaultIndex) {
        std::vector<uint8_t> packet(12, 0);
        std::memcpy(packet.data(), "LpSg", 4);
        for (size_t i = 0; i < channels.size(); ++i) {
            AppendChannelEntry(packet, channels[i].first, i == defaultIndex ? kEntryDefault : 0,
                               *channels[i].second);
        }
        PutU32(packet, 4, static_cast<uint32_t>(packet.size()));
        PutU32(packet, 8, static_cast<uint32_t>(channels.size()));
        sockaddr_in to{};
        MakeAddress("127.0.0.1", m_gate->LocalPort(), to);
        ASSERT_TRUE(m_receiver.Socket().SendTo(to, packet.data(), packet.size()));
    }
    // Writes a record to channel `name` and answers what the receiver got ("" when nothing).
    std::string Send(const char* name, int32_t level) {
        LogRecord record(LogRecord::RawTag{}, name, level, "m", 1);
        m_gate->Write(record);
        // A record that is filtered out can only be noticed by silence, so each such call costs
        // the full 200 ms.
        const std::vector<uint8_t> got = m_receiver.Next(200);
        if (got.empty()) return "";
        RecordPacket packet;
        if (DecodeRecordPacket(got.data(), got.size(), packet) == 0) return "malformed";
        return std::string(packet.channel) + "|" + std::to_string(packet.level);
    }
    Peer m_receiver;
    std::unique_ptr<GateBackend> m_gate;
};

// Sends one record after another against a receiver with "main" (its default, from level 4), "net"
// (from level 3) and "off" (disabled). A record leaves only if the receiver's own channel would
// take it.
TEST_F(Gate, FilterFollowsTheReceiversChannels) {
    Open(true);
    NullConfig net, main, off;
    net.level = WARNING;
    main.level = ERROR_TRACE;
    off.enabled = false;
    Answer({{"main", &main}, {"net", &net}, {"off", &off}}, 0);
    ASSERT_EQ(Manager().SetDefaultChannel("null"), 0u);

    EXPECT_EQ(Send("net", WARNING), "net|3");
    // Checked after the first write because it is the write that reads the waiting list.
    EXPECT_EQ(m_gate->RemoteChannels().size(), 3u);
    // The part from '#' on does not count for the lookup and is not sent: the packet names just
    // "net".
    EXPECT_EQ(Send("net#sub", WARNING), "net|3");
    EXPECT_EQ(Send("net", INFORMATION), "");
    EXPECT_EQ(Send("off", BLOCKED), "");
    EXPECT_EQ(Send("none", BLOCKED), ""); // the receiver has no such channel
    // The sender's default channel goes by the receiver's default entry and travels unnamed.
    EXPECT_EQ(Send(nullptr, ERROR_TRACE), "|4");
    // The receiver has no channel of this name, and its default entry "main" starts above WARNING,
    // so the record is dropped by either rule.
    EXPECT_EQ(Send("null", WARNING), "");
    uint32_t serial = 0;
    ASSERT_EQ(m_gate->GetDWordProperty("serial", serial), 0u);
    // Only the three records that left took a serial number; the filtered ones leave no gap for
    // the receiver to see.
    EXPECT_EQ(serial, 3u);
}

TEST_F(Gate, AListFromAnotherSenderIsIgnored) {
    Open(true);
    // No valid list will come in this test, so the write must not spend time waiting for one.
    m_gate->SetListWaitForTesting(0);
    // A list that would drop the record, sent by a socket that is not the receiver.
    NullConfig strict;
    strict.level = BLOCKED;
    std::vector<uint8_t> packet(12, 0);
    std::memcpy(packet.data(), "LpSg", 4);
    AppendChannelEntry(packet, "net", kEntryDefault, strict);
    PutU32(packet, 4, static_cast<uint32_t>(packet.size()));
    PutU32(packet, 8, 1);
    Peer stranger;
    sockaddr_in to{};
    MakeAddress("127.0.0.1", m_gate->LocalPort(), to);
    ASSERT_TRUE(stranger.Socket().SendTo(to, packet.data(), packet.size()));
    // Without a list from the receiver the gate lets the record pass, whereas the stranger's list
    // would have held it back: "net" at BLOCKED is stricter than WARNING.
    EXPECT_EQ(Send("net", WARNING), "net|3");
    EXPECT_TRUE(m_gate->RemoteChannels().empty());
}

TEST_F(Gate, WithoutFilterTheLevelDecidesAndRecordsCarryTheirLines) {
    Open(false);
    m_gate->SetLevel(WARNING);
    LogRecord low(LogRecord::RawTag{}, "a", INFORMATION, "m", 1);
    EXPECT_TRUE(m_gate->IsFiltered(low));
    EXPECT_EQ(m_gate->GetConfig().flags, static_cast<uint32_t>(OF_DUMPERROR | OF_NOLF));
    // Being the first datagram the receiver gets, the record also shows that a gate without filter
    // sends no list request.
    EXPECT_EQ(Send("a", WARNING), "a|3");
}

// The steps add one setting at a time: no server, a server without a port, then a port with a host
// name where a numeric address is needed. None of them may open a socket, hence the local port of
// 0.
TEST_F(Gate, OpenRefusesMissingOrBadTargets) {
    m_gate = std::make_unique<GateBackend>(Manager(), 24100, 24300);
    GateConfig config;
    EXPECT_EQ(m_gate->SetConfig("g", config), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    config.server = "127.0.0.1";
    EXPECT_EQ(m_gate->SetConfig("g", config), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    config.port = 24100;
    config.server = "host.example";
    EXPECT_EQ(m_gate->SetConfig("g", config), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_EQ(m_gate->LocalPort(), 0);
    // No free port in the range: no socket.
    Peer taken;
    // The upper bound is not part of the range, so this range is the single port that `taken`
    // holds. Server and port are valid by now, which leaves the bind as the only reason to fail.
    m_gate = std::make_unique<GateBackend>(Manager(), taken.Socket().GetPort(), taken.Socket().GetPort() + 1);
    config.server = "127.0.0.1";
    EXPECT_EQ(m_gate->SetConfig("g", config), static_cast<uint32_t>(LOGGING_RC_INTERNAL));
}

// The listener takes datagrams from the ports of its family only: the range's lower bound is in
// it, its upper bound is not. The range is one of the test's own, three ports wide, whose last
// port the test holds: the worker's internal socket and its listener take the first two.
class ListenerRange : public LoggingTest::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        // Start asks this same instance for the listener's port, so the manager has to work with
        // it before the library is initialised.
        Manager().SetServices(&StandardServices::Instance());
    }
    void TearDown() override {
        // The cookie is 0 unless a Start succeeded, because a failed one has already shut the
        // library down itself.
        if (m_cookie != 0) Manager().Shutdown(m_cookie);
        Fixture::TearDown();
    }
    // Binds the test's sockets at the range's last port and just past it, and starts the worker
    // on the range; false when another process holds one of those ports.
    bool Start(uint16_t first) {
        m_lastInside = std::make_unique<UDPSocket>();
        m_firstPast = std::make_unique<UDPSocket>();
        // For 38011 the test holds 38013, the last port inside, and 38014, the first past it;
        // 38011 and 38012 stay free for the worker. A later try replaces both sockets and so gives
        // these ports back.
        if (m_lastInside->Bind(first + 2, first + 3) == 0 || m_firstPast->Bind(first + 3, first + 4) == 0)
            return false;
        const _log_init_config record{
            "", "/nonexistent", nullptr, false, true, first, static_cast<uint16_t>(first + 3), 0};
        m_cookie = Manager().Initialize(&record, nullptr);
        const uint16_t listener = StandardServices::Instance().ListenerPort();
        // Any other port means that the worker did not get its two, for instance because another
        // process has one. The library is then shut down and the cookie cleared, so that the next
        // try can initialise it again.
        if (listener >= first && listener < first + 2) return true;
        Manager().Shutdown(m_cookie);
        m_cookie = 0;
        return false;
    }
    int32_t m_cookie = 0;
    std::unique_ptr<UDPSocket> m_lastInside;
    std::unique_ptr<UDPSocket> m_firstPast;
};

TEST_F(ListenerRange, TheLastPortInsideIsHeardTheFirstPastIsNot) {
    Capture rx("rx");
    ASSERT_EQ(rx.TuneAs("rx", DEBUG_TRACE, 0), 0u);
    Capture trace("trace");
    ASSERT_EQ(trace.TuneAs(kTraceChannel, DEBUG_TRACE, 0), 0u);
    bool started = false;
    // A step of 37 is wider than the four ports of one try, so tries never overlap and a port in
    // use spoils only one of them.
    for (uint16_t first = 38011; first < 39000 && !started; first += 37) started = Start(first);
    ASSERT_TRUE(started) << "no free range of 4 ports found";
    sockaddr_in to{};
    MakeAddress("127.0.0.1", StandardServices::Instance().ListenerPort(), to);
    RecordPacket packet;
    packet.level = 2;
    packet.time = "2022-12-23 15:22:09:123 ";
    packet.channel = "rx";
    packet.message = "from past the range";
    const std::vector<uint8_t> past = EncodeRecordPacket(packet);
    packet.message = "from the last port";
    const std::vector<uint8_t> last = EncodeRecordPacket(packet);
    // The refused one first: once the accepted one is in, the other was seen before it.
    ASSERT_TRUE(m_firstPast->SendTo(to, past.data(), past.size()));
    ASSERT_TRUE(m_lastInside->SendTo(to, last.data(), last.size()));
    ASSERT_TRUE(LoggingTest::Eventually([&] { return !rx.Entries().empty(); }));
    EXPECT_EQ(rx.Entries(), std::vector<std::string>({"rx|2|from the last port"}));
    const std::string refused =
        "NetReceive: datagram from port " + std::to_string(m_firstPast->GetPort()) + " ignored";
    // Reading the trace now is early enough, as the refusal came before the record just seen. The
    // channel carries other lines too, so one that contains the text is looked for.
    const std::vector<std::string> lines = trace.Entries();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(refused) != std::string::npos;
    })) << "no line says the datagram from past the range was ignored";
}

} // namespace
