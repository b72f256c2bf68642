/*
 * Asks a release channel for its build and, on request, downloads, verifies and installs that
 * build. Both entry points go through prepare, which settles endpoint, key and HTTP client, and
 * then check, which fetches the manifest and decides whether there is an offer. The installer runs
 * both steps again, so it acts on a fresh manifest and not on an earlier answer. It then streams
 * the package into a nameless file, and hands that file to the installer only after the signature
 * and its trusted comment have both held.
 */
#include "updates/channel_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>

#include "common/unique_fd.h"
#include "updates/channel_endpoint.h"
#include "updates/development_key.h"
#include "updates/install_location.h"
#include "updates/minisign.h"
#include "updates/package_installer.h"
#include "updates/package_url.h"
#include "updates/release_date.h"
#include "updates/release_manifest.h"
#include "updates/semantic_version.h"

namespace corvanta {
namespace {

// Gives "404 Not Found", or just "404" when the answer carried no reason.
std::string status_text(int status, std::string_view reason) {
  std::string text = std::to_string(status);
  if (!reason.empty()) text += " " + std::string(reason);
  return text;
}

// What the checks in prepare leave behind for one call. The endpoint is still a template, which
// check fills in.
struct Prepared {
  std::string endpoint;
  HttpClient client;
  MinisignPublicKey key;
};

// The build's key, unless it is the development key in a build without
// development trust: anyone can sign with that one.
Result<MinisignPublicKey> trusted_key(const UpdateClientConfig& config) {
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return std::move(key).take_error();
  auto development = parse_minisign_public_key(development_public_key());
  // Only the key bytes are compared, not the key ID, so the development key is recognised under a
  // different ID too.
  if (!config.development_trust && development && development->key == key->key) {
    return fail(std::string(kDevelopmentKeyRefused));
  }
  return key;
}

// The channel and base checks, the key, then the client that follows the
// endpoint.
Result<Prepared> prepare(const UpdateClientConfig& config, std::string_view base_url,
                         std::string_view channel) {
  auto endpoint = channel_update_endpoint(base_url, channel, config.production_domain);
  if (!endpoint) return std::move(endpoint).take_error();
  auto key = trusted_key(config);
  if (!key) return std::move(key).take_error();
  // The limit goes into a copy, so the caller's config.http stays as it was.
  HttpClientOptions options = config.http;
  options.body_limit = kReleaseManifestSizeLimit;
  auto client = HttpClient::create(std::move(options));
  if (!client) return std::move(client).take_error();
  return Prepared{std::move(*endpoint), std::move(*client), *key};
}

// The manifest serves the installer (URL, signature, version); info is the part shown to the
// caller.
struct Offer {
  ReleaseManifest manifest;
  UpdateInfo info;
};

// Fetches the manifest and applies the version rule.
Result<std::optional<Offer>> check(const UpdateClientConfig& config, const Prepared& prepared) {
  // Parsed before the request, so an unusable running version fails without touching the network.
  auto running = parse_semantic_version(config.current_version);
  if (!running) {
    return fail("the running version is not a semantic version: " + config.current_version);
  }

  HttpRequest request;
  request.url = fill_update_endpoint(prepared.endpoint, config.target, config.arch, config.current_version);
  request.accept = "application/json";
  auto response = prepared.client.send(request);
  if (!response) return fail("could not fetch the release manifest: " + response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("the release server answered with status: " + status_text(response->status, response->reason));
  }
  // The manifest is read for one platform, "linux-x86_64" with the default config.
  auto manifest = parse_release_manifest(response->body, config.target + "-" + config.arch);
  if (!manifest) return std::move(manifest).take_error();
  // The package URL is judged against the URL the manifest was requested from. This comes before
  // the version rule, so a refused URL is an error even when the version would not be offered.
  if (auto allowed = check_package_url(manifest->url, request.url); !allowed) {
    return std::move(allowed).take_error();
  }

  // The dereference depends on parse_release_manifest returning only versions that parse. If that
  // check were loosened, this line and the downgrade test in install_channel_update would read an
  // empty result.
  if (!update_offered(*parse_semantic_version(manifest->version), *running)) {
    // An empty optional is a success that means "nothing to install", distinct from an error.
    return std::optional<Offer>();
  }
  Offer offer{std::move(*manifest), {}};
  // Read from offer.manifest, as the local manifest was moved from just above.
  offer.info.version = offer.manifest.version;
  offer.info.current_version = config.current_version;
  offer.info.body = offer.manifest.notes;
  if (offer.manifest.pub_date) offer.info.date = release_date_text(*offer.manifest.pub_date);
  return std::optional<Offer>(std::move(offer));
}

// An unnamed file beside the versions, gone by itself if we stop.
Result<UniqueFd> package_file(const InstallLocation& location) {
  const std::string versions = location.root + "/versions";
  // Opened for reading and writing because write_all fills the file and verify_package later maps
  // it through the same descriptor.
  UniqueFd fd(::open(versions.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  std::string name = versions + "/.download-XXXXXX";
  // Used when O_TMPFILE fails, for example on a file system without it. mkostemp writes the chosen
  // name over the X's, so name must be a mutable string, and unlink then needs that final name.
  // The data lives on until the last descriptor closes.
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return fail("could not store the package in " + versions + ": " + std::strerror(errno));
  }
  ::unlink(name.c_str());
  return fd;
}

// write may take only part of the bytes: if it stores 4096 of 16384, the loop goes on with the
// remaining 12288. A call interrupted by a signal is repeated with the same bytes.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("could not store the package: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// install_channel_update compares errors with this exact text to recognise its own refusal, so
// both uses must build it here.
std::string size_limit_message() {
  return "the package is larger than the limit of " +
         std::to_string(kPackageSizeLimit / (1024 * 1024)) + " MiB";
}

// "30 minutes", "60 seconds", "1 second", "250 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  auto count = duration.count();
  auto plural = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  // Minutes start at two: 60000 ms reads "60 seconds" and 90000 ms "90 seconds", while 120000 ms
  // reads "2 minutes".
  if (count % 60000 == 0 && count >= 120000) return plural(count / 60000, "minute");
  if (count % 1000 == 0) return plural(count / 1000, "second");
  return std::to_string(count) + " ms";
}

std::string rate_text(std::uint64_t bytes_per_second) {
  // 8192 reads "8 KiB/s"; 1000 is no whole number of KiB and reads "1000 bytes/s".
  if (bytes_per_second % 1024 == 0) return std::to_string(bytes_per_second / 1024) + " KiB/s";
  return std::to_string(bytes_per_second) + " bytes/s";
}

// The download's deadline and minimum rate, checked as bytes arrive; the
// HTTP client ends a read that waits past the deadline or the stall time.
class DownloadPace {
 public:
  using Clock = std::chrono::steady_clock;

  // The clock starts at construction, so the object belongs right before the request it measures.
  explicit DownloadPace(const DownloadLimits& limits)
      : limits_(limits), deadline_(Clock::now() + limits.deadline), window_start_(Clock::now()) {}

  Clock::time_point deadline() const { return deadline_; }
  bool past_deadline() const { return Clock::now() >= deadline_; }
  std::string deadline_message() const {
    return "the package download failed: it did not finish within " +
           duration_text(limits_.deadline);
  }

  // Before `bytes` more are counted: fails when the last full window
  // brought fewer than the minimum rate asks for, or the deadline passed.
  Status arrived(std::uint64_t bytes) {
    const auto now = Clock::now();
    if (now >= deadline_) return fail(deadline_message());
    // A window closes only when a chunk arrives after its end, so it can last longer than
    // rate_window. The rate is therefore taken over the time that really passed: at 8192 bytes/s,
    // a window closed after 75 seconds needs 614400 bytes. The arriving chunk counts towards the
    // next window.
    if (now - window_start_ >= limits_.rate_window) {
      const auto seconds = std::chrono::duration<double>(now - window_start_).count();
      if (static_cast<double>(window_bytes_) < static_cast<double>(limits_.minimum_rate) * seconds) {
        return fail("the package download failed: it arrived slower than " +
                    rate_text(limits_.minimum_rate) + " for " +
                    duration_text(limits_.rate_window));
      }
      window_start_ = now;
      window_bytes_ = 0;
    }
    window_bytes_ += bytes;
    return {};
  }

 private:
  // Held by reference, so the limits must outlive this object; install_channel_update passes those
  // of its config, which lasts for the whole call.
  const DownloadLimits& limits_;
  Clock::time_point deadline_;
  Clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
};

// Yields, for example, "corvanta 1.4.0 linux-x86_64". The signed comment must match it to the
// character, so the signing side has to write the same form.
std::string expected_trusted_comment(const UpdateClientConfig& config, std::string_view version) {
  return "corvanta " + std::string(version) + " " + config.target + "-" + config.arch;
}

// Checks the stored package against its signature.
Status verify_package(int fd, std::uint64_t size, const MinisignPublicKey& key,
                      const MinisignSignature& signature) {
  // mmap refuses a length of zero, so an empty package goes to the verifier as an empty span.
  if (size == 0) return verify_minisign(key, signature, {});
  // size must not exceed the file's length, since touching pages past the end raises SIGBUS. It
  // holds here because every counted chunk was written in full before the download could succeed.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    return fail(std::string("could not read the package: ") + std::strerror(errno));
  }
  // The result is kept until after munmap, so the mapping is released on failure as well.
  auto verified = verify_minisign(
      key, signature, std::span(static_cast<const unsigned char*>(mapped), size));
  ::munmap(mapped, size);
  return verified;
}

}  // namespace

Json update_info_json(const UpdateInfo& info) {
  Json json = Json::object();
  json["version"] = info.version;
  json["currentVersion"] = info.current_version;
  // A missing body or date is written as null, so the key is present either way.
  json["body"] = info.body ? Json(*info.body) : Json(nullptr);
  json["date"] = info.date ? Json(*info.date) : Json(nullptr);
  return json;
}

Json update_progress_json(const UpdateProgress& progress) {
  Json json = Json::object();
  json["downloaded"] = progress.downloaded;
  json["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
  json["phase"] = progress.phase;
  return json;
}

Result<std::optional<UpdateInfo>> check_channel_update(const UpdateClientConfig& config,
                                                       std::string_view base_url,
                                                       std::string_view channel) {
  auto prepared = prepare(config, base_url, channel);
  if (!prepared) return std::move(prepared).take_error();
  auto offer = check(config, *prepared);
  if (!offer) return std::move(offer).take_error();
  // offer is a Result around an optional: the test above catches a failure, this one a check that
  // found nothing to offer.
  if (!*offer) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(std::move((*offer)->info));
}

Result<std::optional<std::string>> install_channel_update(
    const UpdateClientConfig& config, std::string_view base_url, std::string_view channel,
    Downgrade downgrade, const std::function<void(const UpdateProgress&)>& report) {
  auto prepared = prepare(config, base_url, channel);
  if (!prepared) return std::move(prepared).take_error();
  auto offer = check(config, *prepared);
  if (!offer) return std::move(offer).take_error();
  if (!*offer) return std::optional<std::string>();
  // Refers into offer, which must therefore stay unmoved to the end of the function.
  const ReleaseManifest& manifest = (*offer)->manifest;

  // What can be known before downloading is checked first. A server that
  // publishes an older build cannot move an automatic update back to it.
  if (downgrade != Downgrade::confirmed &&
      compare_precedence(*parse_semantic_version(manifest.version),
                         *parse_semantic_version(config.current_version)) < 0) {
    // Only a lower precedence is stopped here; an offered version of equal precedence goes on.
    return fail(manifest.version + " is older than the running version " +
                config.current_version + "; an older version installs only when the user " +
                "confirms the move to it");
  }
  auto location = find_install_location(config.executable);
  if (!location) return std::move(location).take_error();
  auto signature = parse_minisign_signature(manifest.signature);
  if (!signature) return std::move(signature).take_error();
  auto file = package_file(*location);
  if (!file) return std::move(file).take_error();

  // Download into the unnamed file, reporting each chunk.
  std::atomic<std::uint64_t> received{0};
  std::optional<std::uint64_t> total;
  // The deadline runs from here, so connecting and waiting for the answer count towards it.
  DownloadPace pace(config.download);
  // Tells a server that never answered from one that stalled in the body; the two time-out
  // messages below depend on it.
  bool answered = false;
  DownloadSink sink;
  sink.on_head = [&](const DownloadHead& head) -> Status {
    answered = true;
    total = head.content_length;
    // An announced size over the limit is refused before any body is stored. Without a
    // Content-Length, the count in on_chunk enforces the limit.
    if (total && *total > kPackageSizeLimit) return fail(size_limit_message());
    return {};
  };
  sink.on_chunk = [&](std::string_view chunk) -> Status {
    if (auto paced = pace.arrived(chunk.size()); !paced) return paced;
    // fetch_add returns the count before the addition, so the chunk is added once more for the new
    // total: 1000 received plus a chunk of 500 gives 1500.
    std::uint64_t count = received.fetch_add(chunk.size()) + chunk.size();
    // Tested before the write, so the file never grows past the limit; a package of exactly 256
    // MiB still passes.
    if (count > kPackageSizeLimit) return fail(size_limit_message());
    if (auto stored = write_all(file->get(), chunk); !stored) return stored;
    // Reported after the write, so the progress shown covers stored bytes only.
    report(UpdateProgress{count, total, "downloading"});
    return {};
  };
  DownloadRequest request;
  request.url = manifest.url;
  request.idle_timeout = config.download.stall;
  request.deadline = pace.deadline();
  auto head = prepared->client.download(request, sink);
  if (!head) {
    const std::string& error = head.error();
    // These texts from the size check and DownloadPace already name their reason and go out
    // unchanged, without a second prefix.
    if (error == size_limit_message() || error.starts_with("the package download failed: ")) {
      return std::move(head).take_error();
    }
    // Asked before the time-out text, because a read cut off at the overall deadline would
    // otherwise be reported as a stall.
    if (pace.past_deadline()) return fail(pace.deadline_message());
    // Matches the HTTP client's wording exactly. If that text changes, both specific messages
    // below give way to the general one.
    if (error == "the download timed out") {
      return fail(answered ? "the package download failed: no bytes arrived for " +
                                 duration_text(config.download.stall)
                           : "the package download failed: the release server did not answer "
                             "within " + duration_text(config.http.timeout));
    }
    return fail("the package download failed: " + error);
  }
  if (head->status < 200 || head->status > 299) {
    return fail("Download request failed with status: " + status_text(head->status, head->reason));
  }
  // The bytes really received, not the announced length, decide how much of the file is verified.
  const std::uint64_t size = received.load();
  report(UpdateProgress{size, std::nullopt, "installing"});

  if (auto verified = verify_package(file->get(), size, prepared->key, *signature); !verified) {
    return std::move(verified).take_error();
  }
  // The signed comment names what was signed: a package signed for another
  // version cannot be offered under this one (an old build as a new one).
  const std::string expected = expected_trusted_comment(config, manifest.version);
  // Means something only after verify_package has succeeded, because that also proves the comment
  // was signed with the key.
  if (signature->trusted_comment != expected) {
    // The comment comes from the downloaded manifest and can run to thousands of characters, so
    // the message quotes at most 200.
    std::string signed_as = signature->trusted_comment.substr(0, 200);
    return fail("The signature verification failed: the package is signed as \"" + signed_as +
                "\", not as \"" + expected + "\"");
  }
  // The installer gets the very descriptor that was verified; the file has no name by which to
  // open it again.
  auto installed = install_package(*location, file->get(), manifest.version);
  if (!installed) return std::move(installed).take_error();
  return std::optional<std::string>(manifest.version);
}

}  // namespace corvanta
