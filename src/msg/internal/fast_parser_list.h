// The fast-path parsers of TcParser, as one list in the order of the parse-function enumeration
// that table builders use: index 0 means "no fast parser", index 1 is FastV8S1, index 110
// FastEndG2. X(name) is applied to each name in turn.
#ifndef MSG_INTERNAL_FAST_PARSER_LIST_H_
#define MSG_INTERNAL_FAST_PARSER_LIST_H_

// S1, S2, R1, R2, P1, P2 of one value code.
#define MSG_TC_FAST_SIX(X, code)                                                          \
  X(Fast##code##S1) X(Fast##code##S2) X(Fast##code##R1) X(Fast##code##R2) X(Fast##code##P1) \
  X(Fast##code##P2)
// S1, S2, R1, R2 of one value code.
#define MSG_TC_FAST_FOUR(X, code) \
  X(Fast##code##S1) X(Fast##code##S2) X(Fast##code##R1) X(Fast##code##R2)
#define MSG_TC_FAST_TWO(X, code) X(Fast##code##S1) X(Fast##code##S2)

#define MSG_TC_FAST_PARSERS(X)                                                            \
  MSG_TC_FAST_SIX(X, V8) MSG_TC_FAST_SIX(X, V32) MSG_TC_FAST_SIX(X, V64)                   \
  MSG_TC_FAST_SIX(X, Z32) MSG_TC_FAST_SIX(X, Z64)                                          \
  MSG_TC_FAST_SIX(X, F32) MSG_TC_FAST_SIX(X, F64)                                          \
  MSG_TC_FAST_SIX(X, Ev) MSG_TC_FAST_SIX(X, Er) MSG_TC_FAST_SIX(X, Er0)                    \
  MSG_TC_FAST_SIX(X, Er1)                                                                  \
  MSG_TC_FAST_FOUR(X, B) MSG_TC_FAST_FOUR(X, S) MSG_TC_FAST_FOUR(X, U)                     \
  MSG_TC_FAST_TWO(X, Bi) MSG_TC_FAST_TWO(X, Si) MSG_TC_FAST_TWO(X, Ui)                     \
  MSG_TC_FAST_TWO(X, Bc) MSG_TC_FAST_TWO(X, Sc) MSG_TC_FAST_TWO(X, Uc)                     \
  MSG_TC_FAST_FOUR(X, Gd) MSG_TC_FAST_FOUR(X, Gt) MSG_TC_FAST_FOUR(X, Md)                  \
  MSG_TC_FAST_FOUR(X, Mt)                                                                  \
  MSG_TC_FAST_TWO(X, Ml)                                                                   \
  X(FastEndG1) X(FastEndG2)

#endif  // MSG_INTERNAL_FAST_PARSER_LIST_H_
