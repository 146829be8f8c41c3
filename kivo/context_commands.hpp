#pragma once

// The subcommands on an agent's saved context: `psyche-download <ID>`,
// `clear-psyche <ID>`, `context-save <ID> <SUMMARY>` and `fork <SRC> <NEW>`.

#include "kivo/command.hpp"

namespace kivo {

int psyche_download(const Call& call);
int clear_psyche(const Call& call);
int context_save(const Call& call);
int fork_agent(const Call& call);

}  // namespace kivo
