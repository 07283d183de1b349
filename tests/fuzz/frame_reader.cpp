// The frame reader over a real loopback connection: the input is the byte stream the
// peer sends. Every frame that the reader returns must be exactly the frame that a
// plain reading of the bytes gives, a body above the limit must be refused before it
// is read, and the reader must stop at the first incomplete frame.
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "models/wire.h"
#include "net/socket.h"
#include "transfer/framing.h"

using namespace vestrel;

namespace {

struct Expected {
    std::vector<transfer::Message> frames;
    bool oversized = false;  // stopped at a length above the limit
};

// The frames a plain reading of the stream gives, up to the first one that is
// incomplete or too large.
Expected readPlain(std::string_view in) {
    Expected e;
    size_t pos = 0;
    while (in.size() - pos >= 5) {
        auto b = [&](size_t i) { return uint32_t(uint8_t(in[pos + i])); };
        uint32_t n = b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4);
        if (n > transfer::MaxBodySize) {
            e.oversized = true;
            break;
        }
        if (in.size() - pos - 5 < n) break;
        e.frames.push_back({uint8_t(in[pos]), std::string(in.substr(pos + 5, n))});
        pos += 5 + n;
    }
    return e;
}

// Decodes a body as the record its type carries; a decoded record must encode and
// decode to itself.
template <class Record>
void roundTrip(const std::string& body) {
    auto r = Record::Decode(body);
    if (!r) return;
    auto again = Record::Decode(json::Dump(r->ToJson()));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *r);
}

void decodeBody(const transfer::Message& m) {
    switch (m.Type) {
        case models::MsgTransferRequest:
            roundTrip<models::TransferRequest>(m.Body);
            break;
        case models::MsgTransferResponse:
            roundTrip<models::TransferResponse>(m.Body);
            break;
        case models::MsgDataHeader:
            roundTrip<models::DataHeader>(m.Body);
            break;
        case models::MsgTransferComplete:
            roundTrip<models::TransferComplete>(m.Body);
            break;
        case models::MsgProbeResponse:
            roundTrip<models::ProbeResponse>(m.Body);
            break;
        default:
            break;
    }
}

// No TIME_WAIT for the many short connections of a run.
void resetOnClose(net::TcpConn& c) {
    linger l{1, 0};
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static net::TcpListener listener = [] {
        auto l = net::TcpListener::Listen("127.0.0.1", 0);
        FUZZ_CHECK(l.has_value());
        return *l;
    }();
    auto in = fuzz::AsText(data, size);

    auto writer = net::TcpConn::Dial("127.0.0.1", listener.Port(), std::chrono::seconds(5));
    FUZZ_CHECK(writer.has_value());
    auto reader = listener.Accept();
    FUZZ_CHECK(reader.has_value());
    // Inputs are far below the loopback socket buffer, so the whole stream is sent
    // before the reader starts; then end of stream.
    FUZZ_CHECK(writer->WriteAll(in).has_value());
    FUZZ_CHECK(::shutdown(writer->Fd(), SHUT_WR) == 0);
    reader->SetDeadline(Clock::now() + std::chrono::seconds(5));

    Expected want = readPlain(in);
    size_t got = 0;
    for (;;) {
        auto m = transfer::ReadMsg(*reader);
        if (!m) {
            FUZZ_CHECK(got == want.frames.size());
            FUZZ_CHECK(!m.error().Is(ErrorKind::Timeout));
            FUZZ_CHECK(want.oversized == (m.error().Text().rfind("消息体过大: ", 0) == 0));
            break;
        }
        FUZZ_CHECK(got < want.frames.size());
        FUZZ_CHECK(m->Type == want.frames[got].Type);
        FUZZ_CHECK(m->Body == want.frames[got].Body);
        decodeBody(*m);
        ++got;
    }
    resetOnClose(*writer);
    resetOnClose(*reader);
    writer->Close();
    reader->Close();
    return 0;
}
