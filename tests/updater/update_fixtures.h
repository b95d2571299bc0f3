/*
 * Builds a signed release and serves it, so that an updater can fetch and verify it without
 * leaving the machine. Entries describing a bundle are packed into archive bytes in memory, those
 * bytes are signed with a fresh key, and archive, signature and version are handed to the server,
 * which writes the manifest from them. The server needs the certificate files first, and its
 * address is known only once it is constructed. Tests change what it serves while it runs, so the
 * served state is shared between threads under one mutex.
 */
#pragma once
// Fixtures of the update tests: a minisign key pair made by the `minisign`
// program, bundle archives written with libarchive, and a local HTTPS server
// whose certificate comes from a test CA made by `openssl`.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/runner.h"
#include "tests/support/temp_dir.h"

namespace update_fixtures {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Throws both when the program cannot be started and when it exits with a failure, in the latter
// case with its stderr text. A broken tool thus stops the test at the fixture instead of showing
// up later as a puzzling updater error.
inline void run_or_throw(const std::string& program, const std::vector<std::string>& args) {
  core::RunOptions options;
  auto out = core::run_to_completion(program, args, options);
  if (!out) throw std::runtime_error(program + ": " + out.error().text());
  if (!out->status.success()) throw std::runtime_error(program + " failed: " + out->stderr_text);
}

// Holds only the paths, so the directory with the key files must outlive every use of the pair.
struct KeyPair {
  fs::path secret;
  fs::path pub;
  // The "pubkey" setting: Base64 of the public-key file.
  std::string setting() const { return core::base64_encode(read_file(pub)); }
};

inline KeyPair make_key_pair(const fs::path& dir) {
  fs::create_directories(dir);
  KeyPair k{dir / "key.sec", dir / "key.pub"};
  // -W leaves the secret key without a password, so neither this call nor a later signing waits
  // for input. -f allows existing key files to be overwritten.
  run_or_throw("minisign", {"-G", "-W", "-f", "-p", k.pub.string(), "-s", k.secret.string()});
  return k;
}

// The Base64 text of the .minisig file of `data`, as a release manifest carries it.
inline std::string sign(const KeyPair& key, const fs::path& dir, std::string_view data,
                        const std::string& trusted_comment = "timestamp:1 file:Tolvane.app.tar.gz",
                        bool legacy = false) {
  // The name is fixed, so each call in the same directory overwrites the data of the one before.
  const fs::path file = dir / "to-sign.bin";
  write_file(file, data);
  std::vector<std::string> args = {"-S", "-s", key.secret.string(), "-m", file.string(), "-t", trusted_comment};
  // Inserted right after -S, giving -S -l -s and so on, which asks minisign for its legacy
  // signature format.
  if (legacy) args.insert(args.begin() + 1, "-l");
  run_or_throw("minisign", args);
  const std::string sig = read_file(file.string() + ".minisig");
  fs::remove(file.string() + ".minisig");
  return core::base64_encode(sig);
}

// One archive member. tar_gz checks directory first, then link, and takes the rest as a regular
// file; mode counts only for regular files.
struct Entry {
  std::string path;
  std::string content;      // for a file
  std::string link;         // for a symbolic link
  bool directory = false;
  int mode = 0644;
};

// Packs the entries in the given order, so parents should precede their children. The whole
// archive is collected in memory through the write callback.
inline std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // The user pointer is the local string out, which therefore has to live until the archive
        // is closed. Returning n tells libarchive that the whole block was taken.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // A tar header carries the size ahead of the data, so it must be set before the header is
      // written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (!e.directory && e.link.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and the last compressed bytes into out, so out is
  // complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A bundle of the given version, as the update archive carries it.
inline std::vector<Entry> bundle_entries(const std::string& version, const std::string& program = "#!/bin/sh\n") {
  // The link target is relative, so it still resolves after the bundle is moved. version.txt has
  // no newline, which lets tests compare it directly with a version such as 0.35.0.
  return {
      {"Tolvane.app", "", "", true},
      {"Tolvane.app/Contents", "", "", true},
      {"Tolvane.app/Contents/MacOS", "", "", true},
      {"Tolvane.app/Contents/MacOS/keelwork-wendle", program, "", false, 0755},
      {"Tolvane.app/Contents/Resources", "", "", true},
      {"Tolvane.app/Contents/Resources/version.txt", version},
      {"Tolvane.app/Contents/Resources/program-link", "", "../MacOS/keelwork-wendle"},
  };
}

// A test CA and a server certificate for 127.0.0.1 and localhost.
struct TestCa {
  fs::path ca_pem, server_pem, server_key;
};

inline TestCa make_test_ca(const fs::path& dir) {
  fs::create_directories(dir);
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "ext.cnf";
  write_file(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  run_or_throw("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", ca_key.string(), "-out", ca.ca_pem.string(), "-days", "2", "-subj",
                           "/CN=wendle test CA"});
  run_or_throw("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                           ca.server_key.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
  // Signs the request with the CA key. The names come in through -extfile, as the request itself
  // carries only the subject.
  run_or_throw("openssl", {"x509", "-req", "-in", csr.string(), "-CA", ca.ca_pem.string(), "-CAkey",
                           ca_key.string(), "-CAcreateserial", "-out", ca.server_pem.string(), "-days", "2",
                           "-extfile", ext.string()});
  return ca;
}

// Serves the release manifest and the archive over HTTPS on 127.0.0.1.
class ReleaseServer {
 public:
  explicit ReleaseServer(const TestCa& ca)
      : server_(ca.server_pem.c_str(), ca.server_key.c_str()) {
    server_.Get("/releases/latest/download/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      manifest_requests.fetch_add(1);
      std::lock_guard lock(mutex_);
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/Tolvane.app.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::string body;
      int status;
      bool chunked;
      {
        std::lock_guard lock(mutex_);
        // Copied under the lock, so the hook below runs without it and may call the setters. Bytes
        // it sets then apply to the next download, not this one.
        body = archive_;
        status = archive_status_;
        chunked = chunked_;
      }
      if (before_archive) before_archive();
      downloads.fetch_add(1);
      res.status = status;
      if (chunked) {
        // The body is captured by value because the provider runs after this handler has returned.
        // A chunked answer gives the client no total size in advance.
        res.set_chunked_content_provider("application/gzip", [body](size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size());
          sink.done();
          return true;
        });
      } else {
        res.set_content(body, "application/gzip");
      }
    });
    // The system picks a free port, and binding before the thread starts makes the port known to
    // endpoint and archive_url.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ReleaseServer() {
    // Stopping ends the listen call, without which the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return base() + "/releases/latest/download/latest.json"; }
  std::string archive_url() const { return base() + "/Tolvane.app.tar.gz"; }

  // Replaces archive and manifest under one lock, so no request sees one half changed. The
  // signature is passed through unchecked, which lets a test publish one that does not match.
  void publish(const std::string& version, const std::string& archive, const std::string& signature,
               const std::string& target) {
    std::lock_guard lock(mutex_);
    archive_ = archive;
    manifest_ = nlohmann::json{{"version", version},
                               {"notes", "New things"},
                               {"pub_date", "2025-03-01T09:05:00Z"},
                               {"platforms", {{target, {{"url", archive_url()}, {"signature", signature}}}}}}
                    .dump();
  }
  void serve_archive_bytes(std::string bytes) {
    std::lock_guard lock(mutex_);
    archive_ = std::move(bytes);
  }
  void set_archive_status(int status) {
    std::lock_guard lock(mutex_);
    archive_status_ = status;
  }
  void set_chunked(bool chunked) {
    std::lock_guard lock(mutex_);
    chunked_ = chunked;
  }

  // Runs on a server thread for each archive request, before the download is counted. It is read
  // without the lock, so set it before the first download.
  std::function<void()> before_archive;
  std::atomic<int> downloads{0};
  std::atomic<int> manifest_requests{0};

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  // Until publish is called, clients get valid JSON with no version in it.
  std::string manifest_ = "{}";
  std::string archive_;
  int archive_status_ = 200;
  bool chunked_ = false;
};

}  // namespace update_fixtures
