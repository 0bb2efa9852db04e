// Browser adds that wait for the user's confirmation. The requests live in the manager's
// `pending` map; `pending_order` keeps their order, and the first one is the one the confirm
// popup shows. Every change of what the popup should show is announced as "confirm:add" with
// {"id": <the one to show>, "waiting": <how many come after it>} through the bridge's sink,
// which routes (and shows) the popup.
#pragma once

#include <optional>
#include <string>

#include "manager/manager.h"

namespace velloran::bridge {

// A new staged id: a random version-4 UUID as 32 lower-case hex digits; nothing when the
// system's random source fails.
[[nodiscard]] std::optional<std::string> new_staged_id();

// Stages the request behind any that wait (emptying the map first when it holds 65 or more),
// then announces the one to show. Nothing when no id could be made.
[[nodiscard]] std::optional<std::string> stage_browser_add(Manager& manager, AddRequest request,
                                                           const EventSink& sink);

// Takes the request out (confirm or cancel) without announcing anything; nothing when the id is
// not staged. The caller announces what the popup shows next once it is done with the request,
// so that the popup does not move on while the taken request's answer is still to come.
[[nodiscard]] std::optional<AddRequest> take_staged(Manager& manager, const std::string& id);

// Announces the request the popup should show (the first that waits), when any waits.
void announce_staged(Manager& manager, const EventSink& sink);

// A copy of a staged request, left in place.
[[nodiscard]] std::optional<AddRequest> peek_staged(Manager& manager, const std::string& id);

// The user closed the popup window: the request it shows is cancelled as by its Cancel button.
void confirm_popup_closed(Manager& manager, const EventSink& sink);

// The page hid the popup: when requests still wait, the first one is shown again, so none is
// left behind a hidden window.
void confirm_popup_hidden(Manager& manager, const EventSink& sink);

}  // namespace velloran::bridge
