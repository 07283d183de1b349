/*
 * ReceiveReporter turns the events of one incoming transfer into TransferProgress records for the
 * emit callback, and SpeedMeter supplies the speed in its "transfer" records. Accepted starts the
 * meter and opens the stage. Transfer builds each record under mu_, counts it in inFlight_ and
 * emits it after releasing the lock. Final closes the stage, waits until inFlight_ is zero and
 * then emits the last record. A Transfer call made before Accepted, or after Final has begun,
 * emits nothing.
 */
#include "transfer/receive_progress.h"

#include <algorithm>

namespace vestrel::transfer {

void SpeedMeter::Start(Clock::time_point t, int64_t bytes) {
    samples_.clear();
    samples_.emplace_back(t, bytes);
    last_ = 0;
}

int64_t SpeedMeter::Add(Clock::time_point now, int64_t bytes) {
    if (samples_.empty()) {
        samples_.emplace_back(now, bytes);
        return last_;
    }
    // Counts read on several threads can arrive slightly out of order.
    bytes = std::max(bytes, samples_.back().second);
    samples_.emplace_back(now, bytes);
    while (samples_.size() > 2 && samples_[1].first <= now - window_) samples_.pop_front();
    auto [since, base] = samples_.front();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
    // Samples at the same instant leave no time to divide by, so the previous speed is repeated.
    if (elapsed <= 0) return last_;
    last_ = int64_t(double(bytes - base) * 1e9 / double(elapsed));
    return last_;
}

ReceiveReporter::ReceiveReporter(Emit emit, std::string transferID, std::string fileName,
                                 int64_t totalSize, std::string peerName)
    : emit_(std::move(emit)),
      transferID_(std::move(transferID)),
      fileName_(std::move(fileName)),
      peerName_(std::move(peerName)),
      totalSize_(totalSize) {}

models::TransferProgress ReceiveReporter::record(std::string_view status,
                                                 int64_t transferred) const {
    models::TransferProgress p;
    p.TransferID = transferID_;
    p.Direction = std::string(models::DirectionReceive);
    p.Status = std::string(status);
    p.FileName = fileName_;
    p.TotalSize = totalSize_;
    p.Transferred = transferred;
    p.PeerName = peerName_;
    return p;
}

void ReceiveReporter::Accepted() {
    {
        std::lock_guard lock(mu_);
        speed_.Start(Clock::now());
    }
    emit_(record(models::StatusAccepted, 0));
    std::lock_guard lock(mu_);
    // Checked again after emitting, because Final may have run meanwhile and its stage must stay
    // Final.
    if (stage_ == Stage::BeforeAccepted) stage_ = Stage::Open;
}

void ReceiveReporter::Transfer(const std::function<int64_t()>& transferred) {
    models::TransferProgress p;
    {
        std::lock_guard lock(mu_);
        if (stage_ != Stage::Open) return;
        ++inFlight_;
        p = record(models::StatusTransfer, transferred());
        p.SpeedBps = speed_.Add(Clock::now(), p.Transferred);
    }
    emit_(std::move(p));
    {
        std::lock_guard lock(mu_);
        --inFlight_;
    }
    idle_.notify_all();
}

void ReceiveReporter::Final(std::string_view status, int64_t transferred, std::string errorMsg,
                            std::string filePath) {
    {
        std::unique_lock lock(mu_);
        if (stage_ == Stage::Final) return;
        stage_ = Stage::Final;
        // stage_ becomes Final before the wait so no new Transfer can start. The wait releases
        // mu_, which lets Transfers that are already emitting decrement inFlight_ and notify
        // idle_.
        idle_.wait(lock, [this] { return inFlight_ == 0; });
    }
    auto p = record(status, transferred);
    p.ErrorMsg = std::move(errorMsg);
    p.FilePath = std::move(filePath);
    emit_(std::move(p));
}

}  // namespace vestrel::transfer
