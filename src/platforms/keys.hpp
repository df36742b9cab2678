// Where the vendor tools keep the user's keys, and the key swap: the lab's
// pre-paired key goes in place of the user's own, which waits beside it
// under a ".bak" name until the teardown puts it back.
//
// The user's key must never be lost, whatever happens to the process. Every
// step is one atomic operation (a rename, or a new file created under a
// temporary name and renamed into place), so at any instant the user's key
// is at the original path or at the backup path, never at neither. A backup
// that already exists is the user's key from before an earlier swap that was
// never undone; it is kept, never replaced by a pre-paired key. The
// pre-paired key is created with mode 0600 and is never readable by others,
// not even for a moment.
//
// Nor may the lab's key outlive the session where the user had no key of
// their own: it is a secret the lab hands to others, and the vendor tool
// would take it for the user's identity (adb makes a key its own and every
// device the user authorizes afterwards would trust it). Such a swap leaves
// a mark beside the key (".brovik-lab", holding the SHA-256 of the key it
// wrote, written before the key), and the teardown removes the key it wrote
// and then the mark; a key that has changed since is someone else's and
// stays. The mark survives a kill like a backup does, so the swap is found
// and undone later.
//
// The key's directory is created (mode 0700, as the vendor tools create
// theirs) when it does not exist: a fresh home has none.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brovik::platforms {

struct KeyPaths {
  std::string original;
  std::string backup;  // original with ".bak" appended

  // Marks a pre-paired key at the original path where the user had none.
  std::string LabMark() const { return original.empty() ? std::string() : original + ".brovik-lab"; }
};

// The key file of a handler ("adb", "tizen", "web_os") under the given home
// directory; empty paths for "roku" and unknown names.
KeyPaths KeyPathsUnder(std::string_view home, std::string_view key);

// The user's home directory for the key locations, determined once, or why
// it cannot be determined ("unable to determine the home directory: ...").
const base::Result<std::string>& KeyHome();

// The log lines and error texts of one handler's swap.
struct KeySwapTexts {
  std::string_view directory_line;
  std::string_view directory_error;
  std::string_view backup_line;
  std::string_view backup_error;
  std::string_view save_error;
  std::string_view saved_line;
  std::string_view restored_line;
};

class KeySwap {
 public:
  KeySwap(KeyPaths paths, const KeySwapTexts& texts) : paths_(std::move(paths)), texts_(texts) {}

  const KeyPaths& Paths() const { return paths_; }

  // Puts newKey at the original path, after moving the user's key (if any)
  // to the backup path, or marking that there was none. Errors wrap the file
  // error with the handler's texts.
  base::Status SwapIn(std::string_view newKey) const;

  // Moves the backup back to the original path, if there is one, or removes
  // the pre-paired key where the user had none; true when it did either. A
  // failure is logged only.
  bool Restore() const;

  // A swap has not been undone: a backup exists, or a pre-paired key stands
  // where the user had none.
  bool Unrestored() const;

 private:
  bool HasBackup() const;
  // The mark holds the digest of the key now at the original path: that key
  // is the pre-paired one a swap wrote where the user had none.
  bool LabKeyStands() const;

  KeyPaths paths_;
  KeySwapTexts texts_;
};

// Called after every step of SwapIn and Restore with the step's name; lets
// tests end the process at each point in between. Unset in the program.
using KeySwapStepHook = void (*)(const char* step);
void SetKeySwapStepHook(KeySwapStepHook hook);

}  // namespace brovik::platforms
