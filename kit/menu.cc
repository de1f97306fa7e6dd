/*
 * Builds a flat list of menu entries in which each Add call appends one Item, and an entry's
 * ItemId is its index in that list. Separators and role entries take an index too, so later ids
 * count them.
 */
#include <utility>

#include "kit/kit.h"

namespace brelvane::kit {

Menu::ItemId Menu::AddItem(std::string text, std::function<void()> onClick) {
  Item item;
  item.kind = Kind::kItem;
  item.text = std::move(text);
  item.onClick = std::move(onClick);
  items_.push_back(std::move(item));
  return static_cast<ItemId>(items_.size() - 1);
}

void Menu::AddSeparator() {
  Item item;
  item.kind = Kind::kSeparator;
  item.enabled = false;
  items_.push_back(std::move(item));
}

void Menu::AddRole(MenuRole role) {
  Item item;
  item.kind = Kind::kRole;
  item.role = role;
  items_.push_back(std::move(item));
}

Menu& Menu::AddSubmenu(std::string title) {
  Item item;
  item.kind = Kind::kSubmenu;
  item.text = std::move(title);
  item.submenu = std::make_shared<Menu>();
  items_.push_back(std::move(item));
  // The submenu is a separate heap Menu, so the returned reference stays valid after later pushes
  // move the items_ vector.
  return *items_.back().submenu;
}

void Menu::SetEnabled(ItemId item, bool enabled) {
  // An id outside the list, negative or too large, is ignored without error. SetText below does
  // the same.
  if (item >= 0 && static_cast<size_t>(item) < items_.size()) items_[item].enabled = enabled;
}

void Menu::SetText(ItemId item, std::string text) {
  if (item >= 0 && static_cast<size_t>(item) < items_.size()) items_[item].text = std::move(text);
}

}  // namespace brelvane::kit
