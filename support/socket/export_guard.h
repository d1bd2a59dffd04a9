// Keeps exceptions inside a library: an export's body runs through one of
// these, and an exception becomes the export's failure result.
#pragma once

template <typename Result, typename Body>
Result GuardExport(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

template <typename Body>
void GuardExport(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}
