// What the image tests share: the tools they run by absolute path, the files and blobs of an OCI
// layout they read.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/subprocess.h"

namespace zorn::testfakes::image {

std::string ReadFile(const std::filesystem::path& p);

// A new folder /tmp/<prefix>-XXXXXX, removed when the test process ends; empty when it cannot
// be made.
std::filesystem::path TemporaryFolder(const std::string& prefix);

// The first file `name` found in the usual program folders, or empty.
std::string FindTool(const std::string& name);

// Runs a program by absolute path; the output is kept for the failure message.
ProcessResult Tool(const std::string& program, std::vector<std::string> args,
                   std::map<std::string, std::string> env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(120));

// `s` without the line breaks and spaces it ends with.
std::string Trimmed(std::string s);

// The path of the blob `digest` ("sha256:<hex>") in `layout`.
std::filesystem::path BlobPath(const std::filesystem::path& layout, const std::string& digest);

// The JSON blob a descriptor points to.
nlohmann::json Blob(const std::filesystem::path& layout, const nlohmann::json& descriptor);

// The descriptor of index.json tagged `tag` (its org.opencontainers.image.ref.name), or null.
nlohmann::json Tagged(const std::filesystem::path& layout, const std::string& tag);

}  // namespace zorn::testfakes::image
