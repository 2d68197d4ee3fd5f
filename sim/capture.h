// `zetosim capture`: a description of an appliance as it stands, so that
// support staff can run an update on its twin in the simulator.
//
// It records the key-value files, the installed VERSION, the volume table
// with each volume's size and free space, the files of the boot and factory
// partitions (sizes and CRC-32; the contents of small text files; the
// others become stand-ins of the same size), the system partition's size,
// the hardware version and revision, the BIOS device's model answer and the
// marker files. It never copies the files of the volumes, and it reads the
// partitions only through read-only mounts of its own.
#pragma once

#include <string>
#include <vector>

namespace zsim {

struct CaptureOptions {
  std::string root = "/";  // the appliance's root file system
  // The patch directory below each volume whose space counts as free (the
  // update it is about to run brings the patch again).
  std::string patchDirName = "upd@te";
};

// The description of the appliance under options.root, as TOML text;
// *notes lists what could not be captured or was left out, one line each
// (also written into the text as comments). false with *error when nothing
// useful could be read (no key-value file at all).
bool CaptureAppliance(const CaptureOptions& options, std::string* description, std::vector<std::string>* notes,
                      std::string* error);

// Writes text as a TOML basic string ("..." with escapes) into *out. false
// when the text is not valid UTF-8 (it cannot be written as TOML text).
bool TomlString(const std::string& text, std::string* out);

// Whether a file is small text that a description keeps as it is: at most
// 16 KiB, valid UTF-8, no NUL and no control characters but tab, CR and LF.
bool IsSmallText(const std::string& bytes);

}  // namespace zsim
