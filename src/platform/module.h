// Modules: the parts of the program that only some files need (the metafile
// player with Cairo and fontconfig), each a shared object miniaro-<name>.so
// opened the first time such a file is loaded, so that a job on any other
// file maps none of their libraries.
//
// A module exports one C function, kModuleEntry, of type TModuleEntry: given
// the version of the table its caller was built against, it returns its
// table of functions, or null when it was built for another one. What the
// table holds is agreed between the module and its caller (see
// metafile/module.h).
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kModuleEntry = "miniaro_module_table";
using TModuleEntry = const void* (*)(uint32_t version);

// The file of a module: miniaro-<name>.so.
std::string ModuleFileName(const std::string& name);

// The table of module `name`, opened once per process from where the helper
// programs are found (beside the executable, ../lib/miniaro, or the build
// folder). A module that is missing, fails to load, lacks the entry or is of
// another version raises EOSError with "Cannot load the <name> module
// (miniaro-<name>.so) for <format> files: <reason>"; a later call tries
// again.
const void* LoadModule(const std::string& name, const std::string& format, uint32_t version);

// Makes a module that is linked into the program known by its name, so that
// LoadModule returns its table without opening a file (the tests and fuzz
// targets that link a module's code directly).
void ProvideLinkedModule(const std::string& name, const void* table);
