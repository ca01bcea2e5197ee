/*
 * Runs HTTP GET transfers on libcurl, one Exchange per hop. Session::perform checks each URL,
 * builds an Exchange for it and runs it on a private multi handle, so a stop_token can break into
 * the wait. It then turns what the Exchange saw into one error or none: a stop, a cancel by the
 * delegate, a redirect or a curl result. Redirects are followed here instead of by libcurl, so
 * each hop gets a fresh handle, and origin-bound headers are dropped once the origin changes. The
 * delegate is called from inside libcurl's callbacks, and didComplete ends each perform. data()
 * wraps perform in a delegate that collects the body up to a byte bound.
 */
#include "Platform/Networking/Session.hpp"

#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Networking/NetworkError.hpp"
#include "Platform/Networking/URL.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

namespace net {
namespace {

// curl_global_init is not thread-safe and must run before any handle is made. call_once runs it a
// single time across all sessions and threads.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Codes that are not listed map to unknown. Several curl codes fold into one Error code: both
// resolve failures give cannotFindHost.
Error::Code mapCode(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Error::Code::timedOut;
    case CURLE_COULDNT_CONNECT: return Error::Code::cannotConnectToHost;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Error::Code::cannotFindHost;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return Error::Code::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED: return Error::Code::secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return Error::Code::serverCertificateUntrusted;
    case CURLE_URL_MALFORMAT: return Error::Code::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return Error::Code::unsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS: return Error::Code::httpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY: return Error::Code::badServerResponse;
    default: return Error::Code::unknown;
    }
}

// Let unique_ptr release libcurl objects with their own cleanup calls.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// URLs that differ only in path or query share an origin. An unparsable URL gives the empty
// string.
std::string origin(const std::string& url) {
    const auto c = parseURL(url);
    if (!c) return {};
    return c->scheme + "://" + c->host + ":" + std::to_string(c->effectivePort());
}

// One HTTP exchange without redirects.
class Exchange {
public:
    // Sets up one handle for a single GET to `url`. Redirects are left to Session::perform. The
    // callbacks point back at this object, so the Exchange must stay at one address while it runs;
    // perform keeps it in a unique_ptr.
    Exchange(const SessionConfiguration& config, const std::string& url, const Request& request,
             const std::vector<std::pair<std::string, std::string>>& headers, TransferDelegate& delegate)
        : url_(url), delegate_(delegate) {
        easy_.reset(curl_easy_init());
        if (!easy_) throw Error(Error::Code::unknown, "cannot create a transfer");
        CURL* e = easy_.get();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        // Stops libcurl from using signals for its time-outs, which matters when transfers run on
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Refuses any scheme other than http and https, even inside libcurl.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps a proxy's CONNECT answer out of the header callback, so header() sees only the
        // server's responses.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // The idle time is rounded up to whole seconds, at least 1: 0.2 gives 1, 2.5 gives 3, and
        // 60 gives 60.
        const long idle = std::max(1L, static_cast<long>(std::ceil(request.timeoutInterval)));
        // One low-speed rule: the request's minimum speed when its window is the shorter, else "no byte for
        // the idle time".
        const auto& slow = request.lowSpeedLimit;
        // With idle 60, a limit of {1000, 20} is used: window 20 s, floor 1000 B/s. A limit of
        // {1000, 60} or {1000, 0} is not used, which gives window 60 and floor 1, meaning no byte
        // at all for 60 s.
        const bool minimumSpeed = slow && slow->seconds >= 1 && slow->seconds < idle;
        const long window = minimumSpeed ? slow->seconds : idle;
        // A bytesPerSecond of 0 or less is raised to 1, since a floor of 0 would never trigger.
        const long floor = minimumSpeed ? std::max(1L, slow->bytesPerSecond) : 1L;
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, floor);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, window);
        // A host that never answers the connection is no better than one that stalls: the same window.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, window);
        // For {1000, 20} this reads "stalled: fewer than 1000 bytes a second for 20 s". perform
        // uses it only for a time-out after the connection was made.
        stallText_ = minimumSpeed ? "stalled: fewer than " + std::to_string(floor) + " bytes a second for " +
                                        std::to_string(window) + " s"
                                  : "stalled: no data for " + std::to_string(window) + " s";
        // Proxies only as configured; an empty proxy also stops libcurl from reading the environment.
        const auto parts = parseURL(url);
        std::optional<Proxy> proxy;
        // No proxy is used without configured proxies, for an unparsable URL, or for a loopback
        // host. Otherwise the URL's scheme picks its entry, which may itself be unset.
        if (config.proxies && parts && !isLoopbackHost(parts->host))
            proxy = parts->scheme == "https" ? config.proxies->https : config.proxies->http;
        proxyText_ = proxy ? "http://" + proxy->host + ":" + std::to_string(proxy->port) : std::string();
        curl_easy_setopt(e, CURLOPT_PROXY, proxyText_.c_str());
        // Loopback names bypass any proxy inside libcurl too.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        // release and reset pass ownership through curl_slist_append, which returns the head of
        // the grown list.
        for (const auto& [name, value] : headers)
            list_.reset(curl_slist_append(list_.release(), (name + ": " + value).c_str()));
        // Without a header of ours libcurl adds none but Host and Accept.
        list_.reset(curl_slist_append(list_.release(), "Accept:"));
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list_.get());
        // Both callbacks get `this` as their user pointer, so they can reach this object's state.
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    }

    // Runs the exchange; stops early when `stop` is triggered.
    CURLcode run(const std::stop_token& stop) {
        // A fresh multi handle for each run lets the stop callback interrupt curl_multi_poll with
        // curl_multi_wakeup, which a blocking easy transfer would not allow.
        std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        if (!multi) throw Error(Error::Code::unknown, "cannot create a transfer");
        curl_multi_add_handle(multi.get(), easy_.get());
        CURLcode result = CURLE_OK;
        {
            // The callback runs on the thread that requests the stop, or right here if the stop
            // was already requested. It only wakes the poll, and the loop then sees
            // stop_requested. The inner scope destroys the callback before the handle is removed.
            std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
            int running = 1;
            while (running > 0) {
                if (stop.stop_requested()) {
                    stopped_ = true;
                    break;
                }
                // A multi-level failure leaves the loop, and result stays CURLE_OK unless a
                // completion message arrived.
                if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
                if (running == 0) break;
                // Waits up to 1000 ms for socket activity or a wake-up, so the stop check runs at
                // least once a second.
                curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
            }
            int left = 0;
            // A transfer that was stopped or broken off before completing leaves result at
            // CURLE_OK, so perform checks stopped() and the delegate flags before the result.
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        // Detaching the easy handle before the multi handle is cleaned up keeps it valid for later
        // getinfo calls such as connected().
        curl_multi_remove_handle(multi.get(), easy_.get());
        return result;
    }

    // Whether a time-out came after the connection was made: the server stalled.
    bool connected() const {
        curl_off_t connect = 0;
        // The connect time is in microseconds and stays 0 when no connection was made. A time-out
        // then counts as a connect time-out, and perform reports it as timedOut.
        return curl_easy_getinfo(easy_.get(), CURLINFO_CONNECT_TIME_T, &connect) == CURLE_OK && connect > 0;
    }
    const std::string& stallText() const { return stallText_; }
    bool stopped() const { return stopped_; }
    bool cancelledByDelegate() const { return cancelled_; }
    const std::optional<std::string>& redirect() const { return redirect_; }
    const std::optional<HTTPResponse>& response() const { return response_; }
    const std::exception_ptr& callbackError() const { return callbackError_; }

private:
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        // Returning fewer bytes than were handed in makes libcurl abort the transfer. That is how
        // a false from header() or body() stops it.
        return static_cast<Exchange*>(self)->header(std::string_view(data, size * count)) ? size * count : 0;
    }
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        return static_cast<Exchange*>(self)->body(data, size * count) ? size * count : 0;
    }

    bool header(std::string_view line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // Every response (interim, redirect or final) starts with a status line, so pending_ holds
        // only the latest block's fields.
        if (line.rfind("HTTP/", 0) == 0) {
            pending_ = HTTPHeaders{};
            return true;
        }
        if (!line.empty()) {
            const auto colon = line.find(':');
            // Lines without a colon are ignored.
            if (colon == std::string_view::npos) return true;
            // The value is trimmed of spaces and tabs: "Location:  /next \r\n" gives name
            // "Location" and value "/next".
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            pending_.add(std::string(line.substr(0, colon)), std::string(value));
            return true;
        }
        // End of one response's header block.
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        // A 1xx status means another header block follows.
        if (status >= 100 && status < 200) return true; // interim answer
        // A redirect status without a Location header falls through and is delivered as the final
        // response.
        if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
            if (auto location = pending_.value("Location")) {
                redirect_ = resolveURL(url_, *location);
                // An unresolvable Location becomes the empty string, so perform still sees a
                // redirect and fails with unsupportedURL instead of passing on the 3xx.
                if (!redirect_) redirect_ = std::string(); // unusable Location
                // perform checks redirect() before the curl result, so the write error that this
                // abort causes is never reported.
                return false; // the body of a redirect is not wanted
            }
        }
        HTTPResponse r;
        r.statusCode = static_cast<int>(status);
        r.url = url_;
        r.headers = std::move(pending_);
        curl_off_t length = -1;
        // expectedContentLength stays -1 when libcurl knows no length.
        if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            r.expectedContentLength = length;
        response_ = std::move(r);
        // An exception from the delegate must not cross libcurl's C callback. It is stored, the
        // transfer is cancelled, and perform attaches the exception as the cancel error's
        // underlying cause.
        try {
            if (!delegate_.didReceiveResponse(*response_)) cancelled_ = true;
        } catch (...) {
            callbackError_ = std::current_exception();
            cancelled_ = true;
        }
        return !cancelled_;
    }

    bool body(const char* data, size_t size) {
        // Body bytes that arrive before a final response is set are dropped.
        if (!response_) return true; // body of an interim or redirect answer
        try {
            if (!delegate_.didReceiveData({reinterpret_cast<const std::uint8_t*>(data), size})) cancelled_ = true;
        } catch (...) {
            callbackError_ = std::current_exception();
            cancelled_ = true;
        }
        return !cancelled_;
    }

    std::string url_;
    TransferDelegate& delegate_;
    std::unique_ptr<CURL, EasyDeleter> easy_;
    std::unique_ptr<curl_slist, ListDeleter> list_;
    std::string proxyText_;
    std::string stallText_;
    HTTPHeaders pending_;
    std::optional<HTTPResponse> response_;
    std::optional<std::string> redirect_;
    std::exception_ptr callbackError_;
    bool cancelled_ = false;
    bool stopped_ = false;
};

// Collects the body in memory and refuses it once the announced length or the running total would
// pass maxBytes.
class CollectingDelegate : public TransferDelegate {
public:
    explicit CollectingDelegate(std::uint64_t maxBytes) : maxBytes_(maxBytes) {}

    bool didReceiveResponse(const HTTPResponse& r) override {
        response = r;
        // With a maximum of 100, a Content-Length of 101 marks the transfer oversized and cancels
        // it before any body byte.
        oversized = r.expectedContentLength >= 0 && static_cast<std::uint64_t>(r.expectedContentLength) > maxBytes_;
        return !oversized;
    }
    bool didReceiveData(std::span<const std::uint8_t> bytes) override {
        // body.size() never exceeds maxBytes_, so the subtraction cannot wrap. With a maximum of
        // 100 and 90 bytes held, a 20-byte chunk is refused.
        oversized = bytes.size() > maxBytes_ - body.size();
        if (oversized) return false;
        body.insert(body.end(), bytes.begin(), bytes.end());
        return true;
    }
    void didComplete(const HTTPResponse*, std::exception_ptr e) override { error = std::move(e); }

    std::optional<HTTPResponse> response;
    std::vector<std::uint8_t> body;
    std::exception_ptr error;
    bool oversized = false;

private:
    std::uint64_t maxBytes_;
};

} // namespace

// Runs the one-time libcurl setup before any handle can be made.
Session::Session(SessionConfiguration configuration) : configuration_(std::move(configuration)) { globalInit(); }

void Session::perform(const Request& request, TransferDelegate& delegate, const std::stop_token& stop) const {
    std::string url = request.url;
    // Every hop is compared with the first origin, not the previous one. Headers are pruned in a
    // working copy, so once a field is dropped it stays dropped even if a later hop returns to the
    // first origin.
    const std::string firstOrigin = origin(url);
    auto headers = request.headers.fields();
    std::exception_ptr error;
    std::optional<HTTPResponse> response;
    // redirects counts the redirects already followed.
    for (int redirects = 0;; ++redirects) {
        const auto parts = parseURL(url);
        if (!parts) {
            error = std::make_exception_ptr(Error(Error::Code::badURL, "bad URL: " + url));
            break;
        }
        if (parts->scheme != "http" && parts->scheme != "https") {
            error = std::make_exception_ptr(Error(Error::Code::unsupportedURL, "unsupported URL: " + url));
            break;
        }
        std::unique_ptr<Exchange> exchange;
        try {
            // The Exchange constructor throws when libcurl cannot make a handle. That exception
            // becomes the transfer's error.
            exchange = std::make_unique<Exchange>(configuration_, url, request, headers, delegate);
        } catch (...) {
            error = std::current_exception();
            break;
        }
        const CURLcode result = exchange->run(stop);
        // A redirect hop has no response, so following a redirect clears the one from the hop
        // before.
        response = exchange->response();
        // The order matters: a stop, a delegate cancel and a redirect all end the transfer with a
        // curl error, which would otherwise be mapped as a transport failure.
        if (exchange->stopped() || stop.stop_requested()) {
            error = std::make_exception_ptr(Error(Error::Code::cancelled, "cancelled"));
        } else if (exchange->cancelledByDelegate()) {
            error = std::make_exception_ptr(Error(Error::Code::cancelled, "cancelled", exchange->callbackError()));
        } else if (exchange->redirect()) {
            const std::string next = *exchange->redirect();
            const auto nextParts = parseURL(next);
            // The empty string marks a Location that could not be resolved.
            if (next.empty() || !nextParts || (nextParts->scheme != "http" && nextParts->scheme != "https")) {
                error = std::make_exception_ptr(Error(Error::Code::unsupportedURL, "redirect to an unsupported URL"));
                break;
            }
            // With maxRedirects 10, redirects 0 through 9 are followed and the eleventh is
            // refused. With maxRedirects 0, the first redirect is refused.
            if (redirects >= configuration_.maxRedirects) {
                error = std::make_exception_ptr(Error(Error::Code::httpTooManyRedirects, "too many redirects"));
                break;
            }
            // Fields named in originBoundHeaders are erased, with names compared without regard to
            // case.
            if (origin(next) != firstOrigin) {
                std::erase_if(headers, [&](const auto& field) {
                    return std::any_of(request.originBoundHeaders.begin(), request.originBoundHeaders.end(),
                                       [&](const std::string& n) { return equalsIgnoringCase(n, field.first); });
                });
            }
            url = next;
            continue;
        } else if (result == CURLE_OPERATION_TIMEDOUT && exchange->connected()) {
            error = std::make_exception_ptr(Error(Error::Code::stalled, exchange->stallText()));
        } else if (result != CURLE_OK) {
            error = std::make_exception_ptr(Error(mapCode(result), curl_easy_strerror(result)));
        }
        break;
    }
    // The response pointer is valid only during this call.
    delegate.didComplete(response ? &*response : nullptr, error);
}

std::pair<std::vector<std::uint8_t>, HTTPResponse> Session::data(const Request& request, const std::stop_token& stop,
                                                                 std::uint64_t maxBodyBytes) const {
    CollectingDelegate d(maxBodyBytes);
    perform(request, d, stop);
    // Checked before the error, because the delegate's refusal also makes perform report
    // cancelled. This way the caller gets badServerResponse instead.
    if (d.oversized)
        throw Error(Error::Code::badServerResponse,
                    "the server sent more than the " + foundation::byteCountText(maxBodyBytes) + " such an answer may hold");
    if (d.error) std::rethrow_exception(d.error);
    // Covers a transfer that ended with neither an error nor a final response.
    if (!d.response) throw Error(Error::Code::badServerResponse, "no response");
    return {std::move(d.body), std::move(*d.response)};
}

} // namespace net
