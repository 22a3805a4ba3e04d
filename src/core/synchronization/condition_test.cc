/*
 * Tests conditions without a mutex: they are built over a bool, free functions and methods, then
 * evaluated before and after the state changes. Equality is checked on pairs that differ in the
 * argument, in the callback or in being always true.
 */
#include "core/synchronization/condition.h"

#include "testing/test.h"

namespace core {
namespace {

bool IsPositive(int* x) { return *x > 0; }
bool IsNegative(int* x) { return *x < 0; }

// Has a const and a non-const method so that both method constructors of Condition are used.
struct Counter {
  int value = 0;
  bool Even() const { return value % 2 == 0; }
  bool Odd() { return value % 2 != 0; }
};

TEST_CASE("A condition over a bool reads the bool at evaluation time") {
  bool flag = false;
  Condition c(&flag);
  EXPECT_FALSE(c.Eval());
  // The condition holds the address of flag, so a change shows without building it again.
  flag = true;
  EXPECT(c.Eval());
  flag = false;
  EXPECT_FALSE(c.Eval());
}

TEST_CASE("Conditions over functions and methods call them on their argument") {
  int x = 0;
  Condition positive(&IsPositive, &x);
  EXPECT_FALSE(positive.Eval());
  x = 3;
  EXPECT(positive.Eval());

  Counter counter;
  Condition even(&counter, &Counter::Even);
  Condition odd(&counter, &Counter::Odd);
  EXPECT(even.Eval());
  EXPECT_FALSE(odd.Eval());
  counter.value = 1;
  EXPECT_FALSE(even.Eval());
  EXPECT(odd.Eval());
}

TEST_CASE("The always-true condition needs no callback and equals an absent one") {
  EXPECT(Condition::kTrue.Eval());
  EXPECT(Condition::kTrue.IsAlwaysTrue());
  EXPECT(Condition::ConditionsEqual(&Condition::kTrue, nullptr));
  EXPECT(Condition::ConditionsEqual(nullptr, nullptr));
}

TEST_CASE("Condition equality compares the function, the argument and the callback") {
  int a = 0;
  int b = 0;
  bool flag_a = false;
  bool flag_b = false;
  Counter counter;
  const Condition pos_a(&IsPositive, &a);
  const Condition pos_a2(&IsPositive, &a);
  const Condition pos_b(&IsPositive, &b);
  // Shares its argument and eval_ with pos_a, so just the stored function pointer tells them
  // apart; pos_b differs from pos_a in the argument alone.
  const Condition neg_a(&IsNegative, &a);
  const Condition flag_a1(&flag_a);
  const Condition flag_a2(&flag_a);
  const Condition flag_b1(&flag_b);
  const Condition even(&counter, &Counter::Even);
  // Built separately from even, so equality has to come from the contents and not from the
  // address.
  const Condition even2(&counter, &Counter::Even);
  const Condition odd(&counter, &Counter::Odd);
  struct Case {
    const Condition* x;
    const Condition* y;
    bool equal;
  };
  const Case cases[] = {
      {&pos_a, &pos_a2, true},   {&pos_a, &pos_b, false},  {&pos_a, &neg_a, false},
      {&flag_a1, &flag_a2, true}, {&flag_a1, &flag_b1, false}, {&even, &even2, true},
      {&even, &odd, false},      {&pos_a, nullptr, false}, {&Condition::kTrue, &pos_a, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Condition::ConditionsEqual(c.x, c.y), c.equal);
    // The swapped call checks that equality is symmetric, also with a null side.
    EXPECT_EQ(Condition::ConditionsEqual(c.y, c.x), c.equal);
  }
}

}  // namespace
}  // namespace core
