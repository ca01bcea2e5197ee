#include "Solvane/Shared/Download/FetchSource.hpp"

#include "Platform/Networking/NetworkError.hpp"
#include "Solvane/Shared/AssetDownloader.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"

#include <utility>

namespace solvane {
namespace {

class Sourced {
  public:
    explicit Sourced(FetchSource source) : source_(std::move(source)) {}
    virtual ~Sourced() = default;
    const FetchSource& source() const { return source_; }

  private:
    FetchSource source_;
};

// The error as it was thrown, with its source beside it.
template <class Error> class SourcedError final : public Error, public Sourced {
  public:
    SourcedError(const Error& error, const FetchSource& source) : Error(error), Sourced(source) {}
};

template <class Error> [[noreturn]] void throwSourced(const Error& error, const FetchSource& source) {
    throw SourcedError<Error>(error, source);
}

} // namespace

std::optional<FetchSource> fetchSource(const std::exception_ptr& error) {
    for (std::exception_ptr at = error; at;) {
        try {
            std::rethrow_exception(at);
        } catch (const Sourced& sourced) {
            return sourced.source();
        } catch (const std::nested_exception& wrapper) {
            at = wrapper.nested_ptr();
            continue;
        } catch (...) {
        }
        break;
    }
    return std::nullopt;
}

void rethrowFrom(const FetchSource& source) {
    // Each type is caught as itself, so that the copy is the whole error: none of them has a subclass.
    try {
        throw;
    } catch (const Sourced&) {
        throw;
    } catch (const DownloadError& e) {
        throwSourced(e, source);
    } catch (const AssetDownloader::Error& e) {
        throwSourced(e, source);
    } catch (const net::Error& e) {
        throwSourced(e, source);
    } catch (const net::HTTPStatusError& e) {
        throwSourced(e, source);
    }
}

} // namespace solvane
