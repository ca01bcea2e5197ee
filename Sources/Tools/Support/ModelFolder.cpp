/*
 * Turns the user's model options into a ModelFolder, applies that folder's access while models
 * load, and turns every failure to load or fetch into a ToolError. ModelAccess scopes both a
 * ModelHub folder access and the hub client's offline switch. modelError is the entry for
 * failures: describe sorts the exception by its type, fetchError formats a failed fetch with the
 * hub and the source the download layer attached, and modelError then appends a note about a
 * renamed repository copy, or the folder's path when the message does not already name it.
 */
#include "Tools/Support/ModelFolder.hpp"

#include "Platform/Networking/NetworkError.hpp"
#include "Solvane/ModelRegistry.hpp"
#include "Solvane/Shared/AssetDownloader.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FetchSource.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace tools {

// A named folder is read only unless `download` is set; an unnamed one is the package folder
// whatever `download` says.
solvane::ModelHub::FolderAccess ModelFolder::access() const {
    if (userNamed) return download ? solvane::ModelHub::FolderAccess::namedForDownload()
                                   : solvane::ModelHub::FolderAccess::readOnly();
    return solvane::ModelHub::FolderAccess::packageFolder();
}

void requireFolder(const fs::path& folder) {
    std::error_code ec;
    // The error_code overload does not throw; status follows links, so a link to a folder passes.
    const auto status = fs::status(folder, ec);
    if (ec == std::errc::too_many_symbolic_link_levels)
        throw ToolError(ExitStatus::models, folder, "a link loop (the link leads back to itself)");
    if (!fs::exists(status)) throw ToolError(ExitStatus::models, folder, "no such folder");
    if (!fs::is_directory(status)) throw ToolError(ExitStatus::models, folder, "not a folder");
}

// Example: no folder named and download on gives the package folder, with userNamed false and no
// existence check. A named folder is checked only without `download`.
ModelFolder resolveModelFolder(const std::optional<fs::path>& named, bool download, const fs::path& packageFolder) {
    ModelFolder folder;
    folder.path = named.value_or(packageFolder);
    folder.userNamed = named.has_value();
    folder.download = download;
    if (folder.userNamed && !download) requireFolder(folder.path);
    return folder;
}

// `download` stays false, so the named file or folder is read only; either kind is accepted.
ModelFolder resolveModel(const fs::path& named) {
    std::error_code ec;
    const auto status = fs::status(named, ec);
    if (ec == std::errc::too_many_symbolic_link_levels)
        throw ToolError(ExitStatus::models, named, "a link loop (the link leads back to itself)");
    if (!fs::exists(status)) throw ToolError(ExitStatus::models, named, "no such file or folder");
    ModelFolder folder;
    folder.path = named;
    folder.userNamed = true;
    return folder;
}

// The offline state is captured before any change, and the destructor restores it even when
// nothing changed. The client goes offline only for a folder that may not fetch whose command
// reads no package assets.
ModelAccess::ModelAccess(const ModelFolder& folder) : previousOffline_(solvane::HFClient::offlineMode()) {
    if (!folder.userNamed) return;
    access_.emplace(folder.path, folder.access());
    if (!folder.access().mayFetch && !folder.packageAssets) solvane::HFClient::setOfflineMode(true);
}

ModelAccess::~ModelAccess() { solvane::HFClient::setOfflineMode(previousOffline_); }

namespace {

// Whether the failed fetch was the hub stalling (a transfer the hub began and then all but stopped).
bool hubStalled(const std::exception_ptr& error) {
    // Rethrown only to match by type; any error but net::Error counts as not stalled.
    try {
        std::rethrow_exception(error);
    } catch (const net::Error& e) {
        return e.code() == net::Error::Code::stalled;
    } catch (...) {
    }
    return false;
}

} // namespace

// Example: repository r, file f.bin and the text "timed out" give "model hub <url>, repository r,
// file f.bin: timed out"; after a stall, "model hub <url> stalled (repository r, file f.bin): "
// followed by the text without its leading "stalled: ".
ToolError fetchError(const std::exception_ptr& error) {
    std::string hub = "model hub " + solvane::ModelRegistry::baseURL();
    std::string where;
    std::string what = solvane::describeError(error);
    if (const auto source = solvane::fetchSource(error)) {
        where += "repository " + source->repository;
        // The file is left out when the text already names it.
        if (!source->file.empty() && what.find(source->file) == std::string::npos)
            where += ", file " + source->file;
    }
    if (hubStalled(error)) {
        const std::string stalled = "stalled: ";
        // rfind at position 0 is a starts-with test.
        if (what.rfind(stalled, 0) == 0) what.erase(0, stalled.size());
        return ToolError(ExitStatus::models, hub + " stalled" + (where.empty() ? "" : " (" + where + ")") + ": " + what);
    }
    return ToolError(ExitStatus::models, hub + (where.empty() ? "" : ", " + where) + ": " + what);
}

// The four catch clauses cover the download layer's and the network's own errors; anything else is
// a fetch failure only when it carries a fetch source.
bool isFetchFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const solvane::DownloadError&) {
        return true;
    } catch (const solvane::AssetDownloader::Error&) {
        return true;
    } catch (const net::Error&) {
        return true;
    } catch (const net::HTTPStatusError&) {
        return true;
    } catch (...) {
    }
    // A family's own error for a failed fetch keeps the fetch's error, and with it the source, inside.
    return solvane::fetchSource(error).has_value();
}

namespace {

// A ToolError keeps its own status; every other error becomes status 3.
ToolError describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ToolError& e) {
        return e;
    } catch (const solvane::DownloadError& e) {
        // A read-only folder's loads stop before any request, naming the missing file; a family that reaches
        // for the hub another way finds the client switched off.
        if (e.kind() == solvane::DownloadError::Kind::networkDisabled)
            return ToolError(ExitStatus::models, std::string("missing, and the model folder is read only") +
                                                     (commandOffersDownload ? " (--download fetches)" : "") + ": " +
                                                     e.operation());
        // Every other kind of download error is reported as a failed fetch.
        return fetchError(error);
    } catch (const fs::filesystem_error& e) {
        // A filesystem_error without a path keeps its whole text; with one, it is "<path>:
        // <reason>".
        if (e.path1().empty()) return ToolError(ExitStatus::models, e.what());
        return ToolError(ExitStatus::models, e.path1(), e.code().message());
    } catch (const std::exception& e) {
        // A family's own error that wraps a failed fetch is reported as the fetch.
        if (isFetchFailure(error)) return fetchError(error);
        return ToolError(ExitStatus::models, e.what());
    } catch (...) {
        // An exception that is not a std::exception has no text to give.
        return ToolError(ExitStatus::models, "the models could not be loaded");
    }
}

// When `message` names a file below a folder of `folder` ("<folder>/<name>/<file>") that is not there while
// "<folder>/<file>" is: the folder is a renamed copy of the repository folder <name>, which the command looked
// for inside it. Says so, or nothing.
std::string renamedCopyNote(const std::string& message, const fs::path& folder) {
    // Trailing slashes are dropped and one is put back, so "/m" and "/m//" both give "/m/"; a lone
    // "/" is kept as it is.
    std::string base = folder.string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    base += '/';
    // Each place where the message names a path under the folder is tried in turn; the path ends
    // at a colon, space, newline or quote.
    for (std::size_t at = message.find(base); at != std::string::npos; at = message.find(base, at + 1)) {
        const std::size_t from = at + base.size();
        std::size_t end = message.find_first_of(": \n\"'", from);
        if (end == std::string::npos) end = message.size();
        const fs::path named = fs::path(message.substr(from, end - from)).lexically_normal();
        if (named.empty() || named.begin() == named.end()) continue;
        const fs::path inner = *named.begin(), file = named.lexically_relative(inner);
        // A path with only one part has no inner folder (its remainder is "."), so it is skipped.
        if (file.empty() || file == ".") continue;
        std::error_code ec;
        // Example: folder /m and the message naming /m/whisper/config.json: when that file is
        // absent but /m/config.json exists, /m is taken to be a renamed copy of "whisper". An
        // error in exists counts as absent.
        if (!fs::exists(folder / named, ec) && fs::exists(folder / file, ec))
            return "; " + folder.string() + " holds " + file.string() + " itself: it is a copy of the folder " +
                   inner.string() + " under another name (give the folder that holds it, or name it " +
                   inner.string() + ")";
    }
    return {};
}

} // namespace

// Only a folder the user named gets the note or the appended path; the default ModelFolder is not
// named, so its error is returned as described.
ToolError modelError(const std::exception_ptr& error, const ModelFolder& folder) {
    ToolError described = describe(error);
    const std::string message = described.what();
    if (folder.userNamed) {
        if (const std::string note = renamedCopyNote(message, folder.path); !note.empty())
            return ToolError(described.status(), message + note);
    }
    if (!folder.userNamed || message.find(folder.path.string()) != std::string::npos) return described;
    return ToolError(described.status(), message + " (model folder " + folder.path.string() + ")");
}

} // namespace tools
