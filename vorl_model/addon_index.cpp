#include "vorl_model/addon_index.hpp"

namespace vorl {

const std::array<std::string_view, 30> AddonIndex = {
    "AtlasLoot",
    "Bartender4",
    "Deadly Boss Mods",
    "Details! Damage Meter",
    "WeakAuras",
    "ElvUI",
    "BigWigs",
    "Recount",
    "GatherMate2",
    "TomTom",
    "Questie",
    "TradeSkillMaster",
    "HandyNotes",
    "Bagnon",
    "Threat Plates",
    "GTFO",
    "Plater Nameplates",
    "Rarity",
    "Pawn",
    "Auctioneer",
    "Shadowed Unit Frames",
    "SexyMap",
    "TidyPlates",
    "MoveAnything",
    "Postal",
    "OmniCC",
    "Leatrix Plus",
    "SimulationCraft",
    "VuhDo",
    "KuiNameplates",
};

}  // namespace vorl
