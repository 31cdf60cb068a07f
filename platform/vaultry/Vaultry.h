// The secure item store: per token, the list of item dictionaries that its
// configuration client stored. Kept in <root>/vaultry/items.sqlite (mode 0600,
// directory 0700). A token ID is data (an SQL parameter), never a path.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"

namespace velmo::vaultry {

// Status codes of the store operations; 0 is success.
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusBadParameter = -1;  // an item that is not a property-list dictionary
inline constexpr int32_t kStatusIO = -2;            // the database could not be opened or written
inline constexpr int32_t kStatusDecode = -3;        // a stored item could not be decoded

// Replaces every item of the token by `items` (each a dictionary of
// property-list values), atomically and durably. An empty list removes the
// token's items.
int32_t replaceTokenItems(const std::string& tokenID, const Value::Array& items);

// Replaces the items of several tokens (token ID -> its complete new list)
// in one transaction: either every token gets its new list or none does.
int32_t replaceItemsOfTokens(const std::map<std::string, Value::Array>& itemsByTokenID);

// kStatusSuccess when `items` could be stored (every item a dictionary of
// property-list values), else kStatusBadParameter. Nothing is written.
int32_t validateItems(const Value::Array& items);

// The items of the token, in the order they were stored; empty when none.
Result<Value::Array> copyTokenItems(const std::string& tokenID);

// The token IDs that have at least one item.
Result<std::vector<std::string>> tokenIDsWithItems();

// Path of the database file of the current root.
std::string databasePath();

}  // namespace velmo::vaultry
