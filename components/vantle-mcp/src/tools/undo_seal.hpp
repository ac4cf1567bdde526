// The undo of a move as the agent tools hand it out: sealed with a key this
// process alone holds, so that it names no e-mail or mailbox to a caller
// that may not read them and cannot be made to move other mail. An undo
// lasts until the application quits. Pure functions over the key; any
// thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <vantle/core/core.hpp>

namespace vantle::mcp::tools {

// The text of `undo` for `account_id`. Errors: the system random source or
// the cipher failed (the text says which).
std::expected<std::string, std::string> seal_undo(std::string_view account_id, const core::MoveUndo& undo);

// The undo a text of seal_undo holds, if it was sealed for `account_id` by
// this process and is unchanged; nothing for any other text.
std::optional<core::MoveUndo> open_undo(std::string_view account_id, std::string_view text);

}  // namespace vantle::mcp::tools
