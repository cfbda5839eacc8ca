// Small pieces the download tests share: quick retries and the chapter list a catalogue gives.
#pragma once

#include <chrono>
#include <vector>

#include "catalogue/catalogue.h"
#include "download/pacing.h"
#include "download/ports.h"

namespace ravelkin::test {

// Retries that do not keep the tests waiting; everything else as the window and the CLI run.
inline Pacing quickRetries() {
  Pacing p;
  p.firstRetry = std::chrono::milliseconds(10);
  p.secondRetry = std::chrono::milliseconds(10);
  return p;
}

// The rows of the chapter list a catalogue fills.
inline std::vector<MemoryChapterList::Row> listRows(const CatalogueResult& catalogue) {
  std::vector<MemoryChapterList::Row> rows;
  rows.reserve(catalogue.rows.size());
  for (const ChapterRow& r : catalogue.rows) rows.push_back({r.status, r.title, r.url});
  return rows;
}

}  // namespace ravelkin::test
