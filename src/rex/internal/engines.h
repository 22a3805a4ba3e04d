// Which matching engines are built. Rex::Match and Rex's construction reach an engine only when
// its switch is on; until then every step that would use it takes its fall-back path (the DFA's
// is the one the reduced-footprint flag takes; one-pass and bit-state fall back to the NFA).
#ifndef REX_INTERNAL_ENGINES_H_
#define REX_INTERNAL_ENGINES_H_

namespace rex {
namespace engines {

inline constexpr bool kDFA = true;
inline constexpr bool kOnePass = true;
inline constexpr bool kBitState = true;

}  // namespace engines
}  // namespace rex

#endif  // REX_INTERNAL_ENGINES_H_
