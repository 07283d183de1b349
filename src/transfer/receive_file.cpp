// Receiving: the control connection of a single-file request, the common end of
// every receive, and the data connections of files and folders.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "net/interfaces.h"
#include "transfer/control_watch.h"
#include "transfer/framing.h"
#include "transfer/names.h"
#include "transfer/server.h"

namespace vestrel::transfer {

namespace {

// Failure texts for the final report; failureText puts a noted write error in their place.
constexpr std::string_view senderGoneText = "发送方已断开连接";
constexpr std::string_view stalledText = "接收超时";
constexpr std::string_view verifyFailedText = "验证失败";

// A receive whose bytes could not be stored failed for that reason, whatever the
// sender did after its data connection was closed.
std::string failureText(const ChunkCounter& counter, std::string_view otherwise) {
    // The write error takes priority, because a failed store is the reason the sender then
    // stopped.
    if (auto e = counter.WriteError()) return "写入文件失败: " + e->Text();
    return std::string(otherwise);
}

}  // namespace

// The write result is dropped. Every caller returns right after answering.
void Server::answer(net::TcpConn& conn, uint8_t type) {
    conn.SetWriteDeadline(Clock::now() + timing.CompleteMessage);
    (void)WriteMsg(conn, type);
}

void Server::handleTransferRequest(const StopSignal& stop, net::TcpConn& conn,
                                   std::string_view body) {
    // A body that does not decode gets no answer at all.
    auto request = models::TransferRequest::Decode(body);
    if (!request) return;
    auto settings = store->Get();
    if (request->IsFolder()) {
        handleFolderRequest(stop, conn, *request, settings);
        return;
    }
    // Checked before the user is asked: a name that is not one plain name, or a
    // chunk count that does not fit the size (the receive would count a wrong total).
    if (!IsPlainName(request->FileName) ||
        !ChunkCountMatches(request->FileSize, request->ChunkCount)) {
        answer(conn, models::MsgReject);
        return;
    }

    models::AcceptRequest ask;
    ask.TransferID = request->TransferID;
    ask.SenderName = request->SenderName;
    ask.FileName = request->FileName;
    ask.FileSize = request->FileSize;
    auto decision = decide(settings, ask);
    if (!decision.Accepted) {
        answer(conn, models::MsgReject);
        return;
    }

    // A failure to create the session rejects the request and logs why; the user has already
    // accepted at this point.
    auto session =
        newReceiveSession(request->TransferID, joinName(decision.SaveDirectory, request->FileName),
                          request->FileSize, request->ChunkCount);
    if (!session) {
        Logf("server", "receive {}: {}", request->FileName, session.error().Text());
        answer(conn, models::MsgReject);
        return;
    }
    auto reporter =
        newReporter(request->TransferID, request->FileName, request->FileSize, request->SenderName);
    // Registered under the TransferID before the response goes out, because handleDataConn finds
    // the receive by that ID as soon as data connections arrive.
    auto entry = std::make_shared<ReceiveSessionWithMeta>(ReceiveSessionWithMeta{
        *session, request->SenderName, request->FileName, request->FileSize, reporter});
    singleSessions.Put(request->TransferID, entry);

    auto& s = **session;
    // The lambdas capture `s` by reference and are used only inside this call. doneBytes is the
    // announced size, reported only on success.
    runAccepted(stop, conn, s, *reporter,
                {
                    .verify = [&] { return s.Verify(); },
                    .finalize = [&] { return s.Finalize(); },
                    .abort = [&] { s.Abort(); },
                    .doneBytes = request->FileSize,
                });
    // Unregistered once runAccepted returns, on every path it can take.
    singleSessions.Remove(request->TransferID, entry);
}

void Server::runAccepted(const StopSignal& stop, net::TcpConn& conn, const ChunkCounter& counter,
                         ReceiveReporter& reporter, const receiveFinish& finish) {
    models::TransferResponse response;
    response.Accepted = true;
    // The local addresses tell the sender where it may open data connections.
    response.ReceiverIPs = net::GetLocalIPs();
    conn.SetWriteDeadline(Clock::now() + timing.CompleteMessage);
    if (!WriteMsg(conn, models::MsgTransferResponse, response)) {
        finish.abort();
        return;
    }
    // The write deadline is cleared again, because every later answer sets its own.
    conn.SetWriteDeadline(std::nullopt);
    reporter.Accepted();

    // From here until Finish, only the watch reads the control connection.
    ControlWatch watch(conn);
    // The stall limit is the same value as the per-chunk deadline that receiveChunk uses.
    switch (watch.WaitChunks(stop, counter, timing.ChunkBytes)) {
        case ControlWatch::Outcome::Complete:
            break;
        case ControlWatch::Outcome::Canceled:
            // The server stops: no answer, the connection just closes.
            watch.Finish();
            finish.abort();
            reporter.Final(models::StatusCanceled, counter.Transferred(), "canceled");
            return;
        // No answer is sent here, because the control connection has already ended or failed.
        case ControlWatch::Outcome::SenderGone:
            watch.Finish();
            finish.abort();
            reporter.Final(models::StatusFailed, counter.Transferred(),
                           failureText(counter, senderGoneText));
            return;
        case ControlWatch::Outcome::Stalled:
            watch.Finish();
            finish.abort();
            reporter.Final(models::StatusFailed, counter.Transferred(),
                           failureText(counter, stalledText));
            // Sent only after Finish, so the answer does not compete with the reader thread. A
            // stalled sender may still be listening for it.
            answer(conn, models::MsgReject);
            return;
    }

    // The completion message may already have been read while waiting, in which case it is
    // returned at once.
    auto message = watch.NextMessage(stop, timing.CompleteMessage);
    watch.Finish();
    // Only a stop counts as canceled. A timeout or read error falls through to the verify failure
    // below.
    if (!message && message.error().Is(ErrorKind::Canceled)) {
        finish.abort();
        reporter.Final(models::StatusCanceled, counter.Transferred(), "canceled");
        return;
    }
    // The short-circuit means verify runs only after a completion message.
    if (!message || message->Type != models::MsgTransferComplete || !finish.verify()) {
        finish.abort();
        reporter.Final(models::StatusFailed, counter.Transferred(), std::string(verifyFailedText));
        answer(conn, models::MsgReject);
        return;
    }
    auto path = finish.finalize();
    if (!path) {
        // The partial files stay on disk, so nothing that arrived is lost.
        Logf("server", "finish receive: {}", path.error().Text());
        reporter.Final(models::StatusFailed, counter.Transferred(), path.error().Text());
        answer(conn, models::MsgReject);
        return;
    }
    // The Ack is sent before the final report.
    answer(conn, models::MsgAck);
    reporter.Final(models::StatusDone, finish.doneBytes, {}, *path);
}

// One deadline covers the whole chunk, not each read. Each piece read is written at its offset,
// and done runs only after all `size` bytes arrived. For example, 300 KiB read through a 128 KiB
// buffer takes at least three reads (128, 128, 44). A size of 0 skips the loop and still calls
// done(0), as for the single task of an empty file. A read or write failure returns before done
// runs.
Status receiveChunk(net::TcpConn& conn, int64_t offset, int64_t size,
                    const std::function<Status(int64_t, std::span<const char>)>& write,
                    const std::function<void(int64_t)>& done, std::span<char> buffer,
                    Clock::duration chunkLimit) {
    conn.SetReadDeadline(Clock::now() + chunkLimit);
    int64_t remaining = size;
    int64_t received = 0;
    while (remaining > 0) {
        size_t want = size_t(std::min<int64_t>(remaining, int64_t(buffer.size())));
        auto n = conn.ReadSome(buffer.data(), want);
        if (!n) return Fail(n.error());
        if (auto w = write(offset, buffer.first(*n)); !w) return w;
        offset += int64_t(*n);
        remaining -= int64_t(*n);
        received += int64_t(*n);
    }
    done(received);
    return Ok();
}

void Server::handleDataConn(const StopSignal& stop, net::TcpConn& conn, std::string_view body) {
    auto header = models::DataHeader::Decode(body);
    if (!header) return;

    // The receive this connection writes into: bound by its first header, moved
    // only by a later header that names a running folder receive.
    std::shared_ptr<ReceiveSessionWithMeta> single = singleSessions.Get(header->TransferID);
    std::shared_ptr<FolderSessionWithMeta> folder;
    int64_t fileIndex = header->FileIndex;
    // Single receives are looked up first. A header naming no running receive ends the connection
    // without reading anything.
    if (!single) {
        folder = folderSessions.Get(header->TransferID);
        if (!folder) return;
    }

    auto write = [&](int64_t offset, std::span<const char> bytes) -> Status {
        auto written = single ? single->Session->WriteChunk(offset, bytes)
                              : folder->Session->WriteChunk(fileIndex, offset, bytes);
        if (!written) {
            ChunkCounter& counter = single ? static_cast<ChunkCounter&>(*single->Session)
                                           : static_cast<ChunkCounter&>(*folder->Session);
            // The write error is noted on the counter so the control handler's final text names
            // it.
            counter.NoteWriteError(written.error());
        }
        return written;
    };
    auto done = [&](int64_t bytes) {
        // The chunk index comes from the offset: an offset of 3 × ChunkSize marks chunk 3. Single
        // files always use file index 0.
        int64_t chunk = header->Offset / models::ChunkSize;
        if (single) {
            single->Session->MarkChunkDone(0, chunk, bytes);
            single->Reporter->Transfer([&] { return single->Session->Transferred(); });
        } else {
            folder->Session->MarkChunkDone(fileIndex, chunk, bytes);
            folder->Reporter->Transfer([&] { return folder->Session->Transferred(); });
        }
    };
    // A range outside the announced file is refused before any of its bytes is read.
    auto inRange = [&](const models::DataHeader& h) {
        if (single) return single->Session->InRange(h.Offset, h.Size);
        return folder->Session->InRange(fileIndex, h.Offset, h.Size);
    };

    // The server's stop interrupts reads blocked on this connection.
    conn.SetStop(stop);
    // One buffer is reused for every chunk of this connection.
    std::vector<char> buffer(ReceiveBufferSize);
    for (;;) {
        // Checked for every header, including those that arrive after the first.
        if (!inRange(*header)) {
            Logf("server", "data header out of range: file {} offset {} size {}", fileIndex,
                 header->Offset, header->Size);
            return;
        }
        if (!receiveChunk(conn, header->Offset, header->Size, write, done, buffer,
                          timing.ChunkBytes))
            return;
        // Between chunks, the next header must come within NextHeader. A timeout or anything other
        // than a data header ends the connection without an answer.
        conn.SetReadDeadline(Clock::now() + timing.NextHeader);
        auto message = ReadMsg(conn);
        if (!message || message->Type != models::MsgDataHeader) return;
        auto next = models::DataHeader::Decode(message->Body);
        if (!next) return;
        header = std::move(next);
        // A later header of the same folder receive also matches here, which is how fileIndex
        // follows each chunk to its own file.
        if (auto other = folderSessions.Get(header->TransferID)) {
            single.reset();
            folder = std::move(other);
            fileIndex = header->FileIndex;
        }
    }
}

}  // namespace vestrel::transfer
