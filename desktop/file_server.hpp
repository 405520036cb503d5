#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/file_descriptor.hpp"

// The window's way to show local files in <img>, <video>, <audio> and
// <iframe>: WebKitGTK plays no media from a custom scheme and refuses
// file://, so the page loads them from this small HTTP server on 127.0.0.1.
//
// A URL is "http://127.0.0.1:PORT/SECRET/<the absolute path, each segment
// percent-encoded>", SECRET being 128 random bits drawn at each start. Only
// GET and HEAD are answered, with Range (206, 416) and the content type of
// the file's extension, and only to a request whose Host is the server's
// own address ("127.0.0.1:PORT"), so that no other site's page can reach it
// under a name of its own. A file is served only when its real path (links
// resolved) lies inside one of the root folders (the configured shares, as
// they are at the request), and it is then opened beneath that root with
// links refused, so a link swapped in between cannot lead outside. Every
// refusal is an empty 404; a wrong secret too.
namespace quillet::desktop {

class FileServer {
 public:
  // The folders whose files may be served, asked at each request.
  using Roots = std::function<std::vector<std::filesystem::path>()>;

  // Listens on 127.0.0.1 at a port the system picks. Error: the socket
  // cannot listen.
  static std::expected<std::unique_ptr<FileServer>, std::string> start(Roots roots);
  // One fixed root. Errors: the root cannot be resolved or opened, or the
  // socket cannot listen.
  static std::expected<std::unique_ptr<FileServer>, std::string> start(const std::filesystem::path& root);

  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  // Stops accepting, ends every connection and joins its threads.
  ~FileServer();

  // "http://127.0.0.1:PORT/SECRET/": a path's URL is this followed by its
  // segments, each percent-encoded, without the leading "/".
  const std::string& url_prefix() const;
  // The URL of an absolute path.
  std::string url_for(const std::filesystem::path& path) const;

  struct Impl;

 private:
  explicit FileServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::desktop
