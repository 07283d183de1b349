// The discovery service's handling of received datagrams, against a model of the
// device table: the input is a run of datagrams separated by NUL bytes. Whatever
// arrives, the service's own identifier never enters the table, over-long or
// malformed datagrams change nothing, and the table and the callbacks follow the
// presence / "offline" / "namechange" rules.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "discovery/service.h"
#include "fuzz_util.h"
#include "models/discovery_message.h"
#include "net/socket.h"
#include "settings/store.h"

using namespace vestrel;

namespace vestrel::discovery {
// The service lets this name reach its internals (the unit tests use the same).
struct ServiceTestAccess {
    static void handleDatagram(Service& s, const net::Datagram& d) { s.handleDatagram(d); }
    static size_t tableSize(Service& s) {
        std::shared_lock lock(s.mu);
        return s.devices.size();
    }
};
}  // namespace vestrel::discovery

namespace {

constexpr const char* ownID = "00000000-0000-4000-8000-000000000000";

struct ModelEntry {
    bool online = false;
    std::string name;
    std::set<std::string> ips;
    int64_t port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<settings::Store> store = [] {
        auto s = settings::Store::NewStoreAt(fuzz::ScratchDir() / "discovery").value();
        auto copy = s->Get();
        copy.DeviceGUID = ownID;
        FUZZ_CHECK(s->Save(copy).has_value());
        return s;
    }();
    discovery::Options options;
    options.Nics = [] { return std::vector<models::NicInfo>{}; };
    auto service = discovery::Service::NewService(store, options);
    FUZZ_CHECK(service->DeviceID() == ownID);
    int onlineCalls = 0, offlineCalls = 0;
    service->OnOnline = [&](const models::DeviceInfo&) { ++onlineCalls; };
    service->OnOffline = [&](const std::string&) { ++offlineCalls; };

    std::map<std::string, ModelEntry> model;
    int wantOnline = 0, wantOffline = 0;
    auto in = fuzz::AsText(data, size);
    size_t start = 0;
    while (start <= in.size()) {
        size_t end = std::min(in.find('\0', start), in.size());
        std::string text(in.substr(start, end - start));
        start = end + 1;

        // As the socket delivers it: cut to the receive buffer, marked when longer.
        net::Datagram d;
        d.Truncated = text.size() > net::UdpSocket::ReceiveBufferSize;
        d.Data = text.substr(0, net::UdpSocket::ReceiveBufferSize);
        discovery::ServiceTestAccess::handleDatagram(*service, d);

        auto m = models::DiscoveryMessage::Decode(text);
        if (d.Truncated || !m || m->DeviceID == ownID) continue;
        if (m->Action == models::ActionNameChange) {
            auto it = model.find(m->DeviceID);
            if (it == model.end()) continue;
            it->second.name = m->DeviceName;
            ++wantOnline;
        } else if (m->Action == models::ActionOffline) {
            if (auto it = model.find(m->DeviceID); it != model.end()) it->second.online = false;
            ++wantOffline;
        } else {
            auto& e = model[m->DeviceID];
            bool wasOnline = e.online;
            e.ips.insert(m->IPAddresses.begin(), m->IPAddresses.end());
            e.online = true;
            e.name = m->DeviceName;
            e.port = m->TransferPort;
            if (!wasOnline) ++wantOnline;
        }
    }

    FUZZ_CHECK(onlineCalls == wantOnline);
    FUZZ_CHECK(offlineCalls == wantOffline);
    FUZZ_CHECK(discovery::ServiceTestAccess::tableSize(*service) == model.size());
    size_t online = 0;
    for (const auto& [id, e] : model) online += e.online;
    auto devices = service->Devices();
    FUZZ_CHECK(devices.size() == online);
    for (const auto& dev : devices) {
        auto it = model.find(dev.DeviceID);
        FUZZ_CHECK(it != model.end() && it->second.online);
        FUZZ_CHECK(dev.Online && dev.Source == models::SourceBroadcast);
        FUZZ_CHECK(dev.Name == it->second.name && dev.Port == it->second.port);
        FUZZ_CHECK(std::set<std::string>(dev.IPs.begin(), dev.IPs.end()) == it->second.ips);
    }
    return 0;
}
