// The scrolling list of add-ons: one row per name, each with a Download
// button. The row callbacks are exposed so that binding can be tested apart
// from the toolkit's own recycling.
#pragma once

#include <gtkmm/widget.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "vorl_client/layout.hpp"

namespace vorl::client {

using AddonNames = std::span<const std::string_view>;

// Row creation: an empty label at the left and an inert button without text
// or icon at the right.
layout::Border* createAddonRow();

// Row binding: empties the row and gives it a new arrangement of the name at
// `position` and a Download button that reports that name. Nothing of an
// earlier binding survives.
void bindAddonRow(layout::Border& row, AddonNames addons, std::size_t position);

// The list view over `addons`, inside a vertically scrolling window. It reads
// the names through the view for as long as it lives.
Gtk::Widget* createAddonList(AddonNames addons);

}  // namespace vorl::client
