// Every decoder of a frame body and of the discovery datagram, on the same input.
// A body that decodes must encode to text that decodes to the same record, and the
// lenient FromJson must take any JSON value without failing.
#include <string>

#include "fuzz_util.h"
#include "models/discovery_message.h"
#include "models/records.h"
#include "models/wire.h"

using namespace vestrel;

namespace {

template <class Record>
void roundTrip(std::string_view body) {
    auto r = Record::Decode(body);
    if (!r) return;
    auto again = Record::Decode(json::Dump(r->ToJson()));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *r);
}

// FromJson is what the page's records go through; it must accept anything.
template <class Record>
void lenient(const json::Json& value) {
    Record r = Record::FromJson(value);
    Record again = Record::FromJson(json::Parse(json::Dump(r.ToJson())).value());
    FUZZ_CHECK(again == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto in = fuzz::AsText(data, size);
    roundTrip<models::TransferRequest>(in);
    roundTrip<models::TransferResponse>(in);
    roundTrip<models::DataHeader>(in);
    roundTrip<models::TransferComplete>(in);
    roundTrip<models::ProbeResponse>(in);

    if (auto d = models::DiscoveryMessage::Decode(in)) {
        auto again = models::DiscoveryMessage::Decode(d->Encode());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *d);
    }

    if (auto value = json::Parse(in)) {
        lenient<models::FileEntry>(*value);
        lenient<models::DeviceInfo>(*value);
        lenient<models::TransferProgress>(*value);
        lenient<models::NicInfo>(*value);
        lenient<models::AcceptRequest>(*value);
        lenient<models::ManualDevice>(*value);
    }
    return 0;
}
