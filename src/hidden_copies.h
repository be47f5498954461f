#pragma once

// The hidden copy an .mp4 is made in beside its name, and those a killed run left.

#include <string>

namespace cliptail {

// An .mp4 is copied, once finished, into a hidden file beside it, which then takes its name
// (output_video.h). A run killed during the copy leaves that file behind; the next run into the
// same name removes it.

// The name mkostemp makes the copy of the file named `file` (in its folder) from: ".NAME.XXXXXX".
std::string hiddenCopyTemplate(const std::string& file);

// Whether `entry`, a name in the same folder, is one that hiddenCopyTemplate(file) gives: its
// six last characters those mkostemp puts in place of the Xs.
bool isHiddenCopyOf(const std::string& entry, const std::string& file);

// Removes from `folder` the hidden copies of `file` that no live run holds (a run locks its copy
// as it makes it), regular files only, links not followed. The caller holds the lock of the
// file itself, so that no other run is making a copy of it.
void removeLeftCopies(const std::string& folder, const std::string& file);

}  // namespace cliptail
