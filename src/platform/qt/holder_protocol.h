// How the program hands the thumbnail to miniaro-clipboard. The data arrive
// on kHolderDataFd: the PNG bytes followed by the BMP bytes, their lengths in
// argv[1] and argv[2]. The holder writes its process id (a native int32) and
// then one result byte to kHolderStatusFd: '1' when it owns the clipboard,
// '0' when it failed.
#pragma once

inline constexpr int kHolderDataFd = 3;
inline constexpr int kHolderStatusFd = 4;
inline constexpr const char* kHolderName = "miniaro-clipboard";
