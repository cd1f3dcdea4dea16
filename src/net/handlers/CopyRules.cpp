/*
 * Screens what a peer sends before anything is written: it picks the checksum for a fingerprint
 * mode, trims and splits requested paths, folds ASCII case, and gives a reason to refuse a name.
 * refusedFileName builds on refusedName, which uses foldedCase and TEMP_PREFIX to catch temporary
 * names in any case.
 */
#include "net/handlers/CopyRules.h"

#include "utils/Checksums.h"

namespace net {

const char* const TEMP_PREFIX = ".tmp.";

namespace {
constexpr size_t MAX_NAME_LENGTH = 255;
}

std::unique_ptr<Checksum> newFingerprint(int32_t mode) {
  if (mode == FINGERPRINT_SHA256) return std::make_unique<Sha256Prefix>();
  if (mode == FINGERPRINT_XOR64) return std::make_unique<Xor64>();
  // Any other mode, 1 or unknown, gets Fletcher64.
  return std::make_unique<Fletcher64>();
}

// Keeps at least one character, so "/" stays "/" and "a//" becomes "a".
std::string normalisedPath(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

std::vector<std::string> splitPath(const std::string& path) {
  // Starts with one empty part: "a//b" gives "a", "", "b"; "/a" gives "", "a"; "" gives one empty
  // part.
  std::vector<std::string> parts(1);
  for (char c : path) {
    if (c == '/' || c == '\\')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

std::string foldedCase(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

std::string refusedName(const std::string& name) {
  if (name.empty()) return "empty name";
  if (name == "." || name == "..") return "name \"" + name + "\"";
  if (name.size() > MAX_NAME_LENGTH) return "name longer than 255 bytes";
  for (char c : name) {
    // Unsigned, so UTF-8 bytes above 0x7f pass and only 0x00–0x1f and 0x7f count as control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') return "separator in name";
    if (byte < 0x20 || byte == 0x7f) return "control character in name";
  }
  // In any case: a folder that ignores case would take ".TMP.a" for a temporary name.
  if (foldedCase(name.substr(0, 5)) == TEMP_PREFIX) return "temporary name \"" + name + "\"";
  return "";
}

std::string refusedFileName(const std::string& name) {
  const std::string why = refusedName(name);
  // A refusal from refusedName comes first: a 300-byte name reports the 255-byte limit.
  if (!why.empty()) return why;
  // ".tmp." before it must still make a name the file system takes.
  if (name.size() > MAX_NAME_LENGTH - 5) return "file name longer than 250 bytes";
  return "";
}

}  // namespace net
