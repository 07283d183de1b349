// Receiving a folder: one request lists every file; the chunks of all files come
// over the same data connections (read by handleDataConn).
#include "base/log.h"
#include "transfer/framing.h"
#include "transfer/names.h"
#include "transfer/server.h"

namespace vestrel::transfer {

void Server::handleFolderRequest(const StopSignal& stop, net::TcpConn& conn,
                                 const models::TransferRequest& request,
                                 const settings::Settings& settings) {
    // Names that would leave the save folder, and counts that do not fit the
    // sizes, are refused before the user is asked.
    if (!FolderRequestIsSafe(request)) {
        answer(conn, models::MsgReject);
        return;
    }

    models::AcceptRequest ask;
    ask.TransferID = request.TransferID;
    ask.SenderName = request.SenderName;
    ask.FileName = request.FolderName;
    ask.FileSize = request.TotalFolderSize;
    ask.IsFolder = true;
    ask.FileCount = request.TotalFileCount;
    auto decision = decide(settings, ask);
    if (!decision.Accepted) {
        answer(conn, models::MsgReject);
        return;
    }

    // The root gets no numbered name: a folder of that name is written into, and
    // each of its files gets a free name of its own.
    std::string root = joinName(decision.SaveDirectory, request.FolderName);
    std::vector<fileEntry> entries;
    entries.reserve(request.FileEntries.size());
    for (const auto& e : request.FileEntries)
        entries.push_back({e.RelativePath, e.FileSize, e.ChunkCount});
    auto session = newFolderReceiveSession(request.TransferID, entries, root);
    if (!session) {
        Logf("server", "receive folder {}: {}", request.FolderName, session.error().Text());
        answer(conn, models::MsgReject);
        return;
    }
    auto reporter = newReporter(request.TransferID, request.FolderName, request.TotalFolderSize,
                                request.SenderName);
    auto entry = std::make_shared<FolderSessionWithMeta>(FolderSessionWithMeta{
        *session, request.SenderName, request.FolderName, request.TotalFolderSize, reporter});
    folderSessions.Put(request.TransferID, entry);

    auto& s = **session;
    runAccepted(stop, conn, s, *reporter,
                {
                    // The chunk count alone decides completion for a folder.
                    .verify = [] { return true; },
                    .finalize = [&] { return s.Finalize(); },
                    .abort = [&] { s.abortAll(); },
                    .doneBytes = request.TotalFolderSize,
                });
    folderSessions.Remove(request.TransferID, entry);
}

}  // namespace vestrel::transfer
