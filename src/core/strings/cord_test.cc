#include "core/strings/cord.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/strings/internal/cord_rep_btree.h"
#include "core/strings/internal/cord_rep_flat.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {

class CordTestPeer {
 public:
  static cord_internal::CordRep* Tree(const Cord& c) { return c.contents_.tree(); }
  static bool IsInline(const Cord& c) { return !c.contents_.is_tree(); }
};

namespace {

using cord_internal::CordRep;
using cord_internal::CordRepBtree;

std::string RandomString(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Content, and the structural invariants of the tree.
void ExpectValid(const Cord& cord, const std::string& model) {
  REQUIRE_EQ(cord.size(), model.size());
  REQUIRE_EQ(std::string(cord), model);
  CordRep* tree = CordTestPeer::Tree(cord);
  if (tree == nullptr) {
    REQUIRE_LE(model.size(), 15u);
    return;
  }
  REQUIRE_EQ(tree->length, model.size());
  if (tree->IsBtree()) {
    REQUIRE(CordRepBtree::IsValid(tree->btree()));
    REQUIRE_LE(tree->btree()->height(), CordRepBtree::kMaxHeight);
  } else {
    REQUIRE(cord_internal::IsDataEdge(tree));
  }
  std::string chunks;
  for (std::string_view chunk : cord.Chunks()) {
    REQUIRE_FALSE(chunk.empty());
    chunks.append(chunk);
  }
  REQUIRE_EQ(chunks, model);
}

size_t RandomLength(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return rng() % 16;
    case 1:
      return rng() % 600;
    case 2:
      return rng() % 5000;
    default:
      return rng() % 20000;
  }
}

TEST_CASE("random edits agree with std::string and keep the tree valid") {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 30; ++round) {
    Cord cord;
    std::string model;
    std::vector<Cord> keep;  // other cords sharing nodes, so copy-on-write paths run
    for (int step = 0; step < 150; ++step) {
      const int op = static_cast<int>(rng() % 11);
      CAPTURE(round);
      CAPTURE(step);
      CAPTURE(op);
      switch (op) {
        case 0: {
          std::string s = RandomString(rng, RandomLength(rng));
          cord.Append(s);
          model += s;
          break;
        }
        case 1: {
          std::string s = RandomString(rng, RandomLength(rng));
          Cord other(s);
          if (rng() % 2) other.Append(RandomString(rng, RandomLength(rng)));
          const std::string other_model(other);
          if (rng() % 2) {
            cord.Append(other);
            keep.push_back(other);
          } else {
            cord.Append(std::move(other));
          }
          model += other_model;
          break;
        }
        case 2: {
          std::string s = RandomString(rng, RandomLength(rng));
          cord.Prepend(s);
          model = s + model;
          break;
        }
        case 3: {
          const size_t pos = model.empty() ? 0 : rng() % (model.size() + 1);
          const size_t n = rng() % (model.size() + 2);
          Cord sub = cord.Subcord(pos, n);
          const std::string want = pos <= model.size() ? model.substr(pos, n) : "";
          ExpectValid(sub, want);
          if (rng() % 2) {
            cord = sub;
            model = want;
          } else {
            keep.push_back(sub);
          }
          break;
        }
        case 4: {
          const size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
          cord.RemovePrefix(n);
          model.erase(0, n);
          break;
        }
        case 5: {
          const size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
          cord.RemoveSuffix(n);
          model.erase(model.size() - n);
          break;
        }
        case 6: {
          keep.push_back(cord);
          break;
        }
        case 7: {
          // Self-append and prepending a cord.
          if (model.size() < 40000) {
            if (rng() % 2) {
              cord.Append(cord);
              model += model;
            } else {
              Cord front(RandomString(rng, RandomLength(rng)));
              const std::string front_model(front);
              cord.Prepend(front);
              model = front_model + model;
            }
          }
          break;
        }
        case 8: {
          // Reading through the iterator: skip some, read some as a cord.
          Cord::ChunkIterator it = cord.chunk_begin();
          size_t pos = 0;
          while (pos < model.size()) {
            const size_t skip = rng() % (model.size() - pos + 1) / 2;
            Cord::Advance(&it, skip);
            pos += skip;
            const size_t n = rng() % (model.size() - pos + 1);
            Cord read = Cord::AdvanceAndRead(&it, n);
            ExpectValid(read, model.substr(pos, n));
            pos += n;
            if (pos < model.size()) {
              REQUIRE_FALSE(it == cord.chunk_end());
              REQUIRE_EQ(it->substr(0, 1), model.substr(pos, 1));
            }
            if (rng() % 4 == 0) break;
          }
          break;
        }
        case 9: {
          if (rng() % 3 == 0) {
            std::string_view flat = cord.Flatten();
            REQUIRE_EQ(flat, model);
          } else {
            CordBuffer buffer = cord.GetAppendBuffer(rng() % 100 + 1, 1);
            const std::string was(cord);
            const size_t had = buffer.length();
            std::string add = RandomString(rng, buffer.capacity() - had == 0 ? 0 : rng() % (buffer.capacity() - had));
            memcpy(buffer.data() + had, add.data(), add.size());
            buffer.IncreaseLengthBy(add.size());
            cord.Append(std::move(buffer));
            model += add;
          }
          break;
        }
        case 10: {
          if (keep.empty()) break;
          const size_t i = rng() % keep.size();
          if (rng() % 2) {
            cord = keep[i];
            model = std::string(cord);
          } else {
            keep.erase(keep.begin() + static_cast<ptrdiff_t>(i));
          }
          break;
        }
      }
      ExpectValid(cord, model);
      if (keep.size() > 20) keep.erase(keep.begin());
    }
  }
}

}  // namespace
}  // namespace core
