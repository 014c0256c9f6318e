#pragma once

#include <memory>

// Photon-byte helpers shared by the translation units of fockstate and fs_mask; not part of
// their interfaces.
namespace fockstate_internal {

/// The byte of a photon in mode k is photon_base + k.
constexpr int photon_base = 0x41;
/// Photon bytes are read as signed 8-bit values, so 0x7F is the highest: mode 62.
constexpr int last_photon_mode = 0x7F - photon_base;

constexpr const char* ndef_message = "cannot make operation on ndef-state";
constexpr const char* beyond_last_mode_message =
    "invalid fock state (photon in a mode above 62)";

/// The byte that photons of a mode would have, as an int; every mode beyond 62 maps to 0x80,
/// which no photon byte equals, so that no mode index can overflow the addition.
constexpr int byte_of_mode(int mode) {
    return mode > last_photon_mode ? 0x80 : photon_base + mode;
}

/// A new owned buffer holding count bytes of src (count >= 1).
std::unique_ptr<char[]> copy_bytes(const char* src, int count);

/// The mode of a photon byte.
int photon_mode(char byte);

/// Photons of a mode among `count` sorted photon bytes. The mode's run is contiguous, so the scan
/// stops at the first photon of a higher mode; bytes are compared as ints, so no mode number
/// (however large) aliases the byte of another.
int photons_in_mode(const char* photons, int count, int mode);

}  // namespace fockstate_internal
