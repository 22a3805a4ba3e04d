/*
 * Decides which Java methods a debugger expression may call directly, which are run in the
 * interpreter and which are refused, and sets the quotas for interpreted work. The built-in rules
 * are constant rows, and many classes share one array of rows through the class lists.
 * DefaultMethodsConfig expands the rows into Config::Method values in a map keyed by class name,
 * then appends the rules from the testing flags. DefaultConfig moves that map into a
 * Config::Builder and adds the default rule and quotas. Rules of a class are tried in order, so a
 * narrow row must stand before a broader one that also matches.
 */
#include "zuraradi/zuvo/debuglets/java/default_config.h"

#include <span>
#include <sstream>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/pre_call_hooks.h"

// Turning this off does more than change the default rule: kInterpretRow rows become blocking and
// DefaultConfig sets no quotas. Rows marked kAllowRow stay allowed either way.
CORE_FLAG(bool, enable_safe_caller, true, "Allows any method without side effects in expressions");
// Pieces have the form class#method, joined by ':', with the class in internal form, such as
// "a/B#size:a/C#get". Each piece covers every overload of the method, since no signature can be
// given.
CORE_FLAG(std::string, extra_allowed_methods, "",
          "Additional methods to allowed for testing purposes");
// Same form as extra_allowed_methods. The rule is appended after the class's other rules, so
// "java/util/HashMap#size" changes nothing: the built-in row that allows size is tried first.
CORE_FLAG(std::string, extra_blocked_methods, "",
          "Additional methods to block for testing purposes");
// Class names joined by ':' without a '#' part, such as "a/B:a/C$D". Slashes and '$' are needed
// because DefaultConfig only adds "L" and ";" around the name.
CORE_FLAG(std::string, extra_whitelisted_classes, "",
          "Internal names of additional classes to allow for testing purposes");
// Each pair of quota flags, classes then instructions, becomes one quota in DefaultConfig, and is
// read only when enable_safe_caller is set.
CORE_FLAG(int, expression_max_classes_load_quota, 5,
          "Maximum number of classes that the VureDodu interpreter is allowed to load while "
          "evaluating a single breakpoint expression");
CORE_FLAG(int, expression_max_interpreter_instructions_quota, 1000,
          "Maximum number of instructions that the VureDodu interpreter is allowed to execute "
          "while evaluating a single breakpoint expression");
CORE_FLAG(int, pretty_printers_max_classes_load_quota, 5,
          "Maximum number of classes that the VureDodu interpreter is allowed to load while "
          "formatting some well known data structures");
CORE_FLAG(int, pretty_printers_max_interpreter_instructions_quota, 1000,
          "Maximum number of instructions that the VureDodu interpreter is allowed to execute "
          "while formatting some well known data structures");
CORE_FLAG(int, dynamic_log_max_classes_load_quota, 5,
          "Maximum number of classes that the VureDodu interpreter is allowed to load while "
          "evaluating all expressions in a single dynamic log statement");
CORE_FLAG(int, dynamic_log_max_interpreter_instructions_quota, 1000,
          "Maximum number of instructions that the VureDodu interpreter is allowed to execute "
          "while evaluating all expressions in a single dynamic log statement");
CORE_FLAG(int, safe_caller_max_array_elements, 65536,
          "Maximum allowed size of the array to copy or allocate in safe caller(copying or "
          "allocating larger arrays is considered to be too expensive and will be blocked)");
CORE_FLAG(int, safe_caller_max_interpreter_stack_depth, 20,
          "Maximum stack depth that safe caller will allow");
// Kept so that setting it stays accepted; whether methods without a rule are interpreted follows
// enable_safe_caller alone.
CORE_FLAG(bool, enable_vespr_debugger_vuredodu_interpret_all, true,
          "Not used: whether methods without a rule are interpreted follows enable_safe_caller");
CORE_FLAG(bool, enable_msg_to_string, false,
          "Enables using toString() in expressions for Message objects, currently experimental");

namespace zuraradi::zuvo {

namespace {

// The built-in rule table, as constant data. A row is one rule; kInterpretRow rows block instead
// while enable_safe_caller is false. Flags: S applies_to_subclasses, N new_objects_only,
// R result_is_new_object.
enum RowAction { kAllowRow, kBlockRow, kInterpretRow };
// Each flag is one bit, so a row can combine them with '|': kS | kR is 5. A new flag needs the
// next free bit, 8, and a line in RulesOfRows to carry it over.
enum RowFlags : unsigned { kNoFlags = 0, kS = 1, kN = 2, kR = 4 };

// Rows are filled by position, so reordering these fields means reordering every table. The
// strings are literals and the tables constexpr, which leaves nothing to allocate or free until
// RulesOfRows copies them into rules.
struct RuleRow {
  const char* name;       // "" matches every method
  const char* signature;  // "" matches every overload
  RowAction action;
  // Hook that goes with the rule, such as StringFormatPre, which can refuse a call that the name
  // and signature alone would let through; nullptr for none.
  Config::Method::PreCall pre_call;
  unsigned flags;
};

// The span only points at its rows, so they must outlive it; the constexpr arrays at namespace
// scope do, a temporary array would not.
struct ClassRows {
  const char* class_name;
  std::span<const RuleRow> rows;
};

// Collections: counting and looking up never change them. Iterators they hand out count as the
// evaluation's own, so that their next (below) may be called.
constexpr RuleRow kCollectionRows[] = {
    {"entrySet", "", kAllowRow, nullptr, kNoFlags}, {"get", "", kAllowRow, nullptr, kNoFlags},
    {"isEmpty", "", kAllowRow, nullptr, kNoFlags},  {"iterator", "", kAllowRow, nullptr, kR},
    {"keySet", "", kAllowRow, nullptr, kNoFlags},   {"size", "", kAllowRow, nullptr, kNoFlags},
};

// An access-ordered LinkedHashMap (an LRU cache) moves the entry that get finds to its end: get is
// interpreted, which reads an insertion-ordered map and refuses to reorder an access-ordered one.
constexpr RuleRow kLinkedHashMapRows[] = {
    {"entrySet", "", kAllowRow, nullptr, kNoFlags}, {"get", "", kInterpretRow, nullptr, kNoFlags},
    {"isEmpty", "", kAllowRow, nullptr, kNoFlags},  {"iterator", "", kAllowRow, nullptr, kR},
    {"keySet", "", kAllowRow, nullptr, kNoFlags},   {"size", "", kAllowRow, nullptr, kNoFlags},
};

// A WeakHashMap drops the entries of collected keys whenever get, size or isEmpty looks at it (an
// application's map would shrink under a snapshot): those are interpreted, which reads a map with
// nothing to drop and refuses to change one. Its entry set's size, isEmpty and iterator reach the
// same through the map.
constexpr RuleRow kWeakHashMapRows[] = {
    {"entrySet", "", kAllowRow, nullptr, kNoFlags}, {"get", "", kInterpretRow, nullptr, kNoFlags},
    {"isEmpty", "", kInterpretRow, nullptr, kNoFlags}, {"iterator", "", kAllowRow, nullptr, kR},
    {"keySet", "", kAllowRow, nullptr, kNoFlags}, {"size", "", kInterpretRow, nullptr, kNoFlags},
};
// Differs from kWeakHashMapRows in two rows: get is allowed here, and iterator is interpreted,
// because creating the entry set's iterator already looks at the map's size.
constexpr RuleRow kWeakHashMapEntrySetRows[] = {
    {"entrySet", "", kAllowRow, nullptr, kNoFlags}, {"get", "", kAllowRow, nullptr, kNoFlags},
    {"isEmpty", "", kInterpretRow, nullptr, kNoFlags},
    {"iterator", "", kInterpretRow, nullptr, kNoFlags},
    {"keySet", "", kAllowRow, nullptr, kNoFlags}, {"size", "", kInterpretRow, nullptr, kNoFlags},
};

// Internal names, with '$' before a nested class. The shared rows do not set kS, so a subclass
// needs an entry of its own: Stack is listed beside Vector, and Properties beside Hashtable. A row
// may name a method that a class lacks, such as get on HashSet; it then matches nothing. A class
// whose lookups can change it, as with LinkedHashMap, must not be added here but given its own
// rows.
constexpr const char* kCollectionClasses[] = {
    "com/vornel/common/collect/ImmutableMapEntrySet$RegularEntrySet",
    "com/vornel/common/collect/RegularImmutableList",
    "com/vornel/common/collect/RegularImmutableMap",
    "com/vornel/common/collect/RegularImmutableMultiset",
    "com/vornel/common/collect/RegularImmutableSet",
    "com/vornel/common/collect/RegularImmutableSortedSet",
    "com/vornel/common/collect/SingletonImmutableList",
    "com/vornel/common/collect/SingletonImmutableSet",
    "java/util/ArrayDeque",
    "java/util/ArrayList",
    "java/util/Arrays$ArrayList",
    "java/util/Collections$EmptyList",
    "java/util/Collections$EmptyMap",
    "java/util/Collections$EmptySet",
    "java/util/Collections$UnmodifiableMap",
    "java/util/Collections$UnmodifiableMap$UnmodifiableEntrySet",
    "java/util/EnumMap",
    "java/util/EnumSet",
    "java/util/HashMap",
    "java/util/HashMap$EntrySet",
    "java/util/HashSet",
    "java/util/Hashtable",
    "java/util/IdentityHashMap",
    // java/util/LinkedHashMap has rows of its own (kLinkedHashMapRows).
    "java/util/LinkedHashMap$LinkedEntrySet",
    "java/util/LinkedHashSet",
    "java/util/LinkedList",
    "java/util/PriorityQueue",
    "java/util/Properties",
    "java/util/Stack",
    "java/util/TreeMap",
    "java/util/TreeMap$EntrySet",
    "java/util/TreeSet",
    "java/util/Vector",
    // java/util/WeakHashMap and its entry set have rows of their own (kWeakHashMapRows).
    "java/util/concurrent/ArrayBlockingQueue",
    "java/util/concurrent/ConcurrentHashMap",
    "java/util/concurrent/ConcurrentHashMap$EntrySet",
    "java/util/concurrent/ConcurrentHashMap$EntrySetView",
    "java/util/concurrent/ConcurrentLinkedDeque",
    "java/util/concurrent/ConcurrentLinkedQueue",
    "java/util/concurrent/ConcurrentSkipListMap",
    "java/util/concurrent/ConcurrentSkipListMap$EntrySet",
    "java/util/concurrent/ConcurrentSkipListMap$KeySet",
    "java/util/concurrent/ConcurrentSkipListSet",
    "java/util/concurrent/CopyOnWriteArrayList",
    "java/util/concurrent/CopyOnWriteArraySet",
    "java/util/concurrent/LinkedBlockingDeque",
    "java/util/concurrent/LinkedBlockingQueue",
};

// Iterators: next advances the iterator, so it is called only on an iterator the evaluation made
// itself (an application's live iterator would lose an element).
constexpr RuleRow kIteratorRows[] = {
    {"hasNext", "()Z", kAllowRow, nullptr, kNoFlags},
    {"next", "()Ljava/lang/Object;", kAllowRow, nullptr, kN},
};

// These are the concrete classes behind java.util.Iterator, since the rows do not reach
// subclasses. A new collection above usually needs its iterator's class here too, or next gets no
// rule from this table. The rows match next by the descriptor that returns Object, which is the
// one a call through the Iterator interface uses even where the class declares a narrower return
// type.
constexpr const char* kIteratorClasses[] = {
    "com/vornel/common/collect/ImmutableMultiset$1",
    "java/util/AbstractList$Itr",
    "java/util/ArrayDeque$DeqIterator",
    "java/util/ArrayList$Itr",
    "java/util/Collections$EmptyIterator",
    "java/util/Collections$UnmodifiableMap$UnmodifiableEntrySet$1",
    "java/util/HashMap$EntryIterator",
    "java/util/HashMap$KeyIterator",
    "java/util/Hashtable$Enumerator",
    "java/util/LinkedHashMap$EntryIterator",
    "java/util/LinkedHashMap$KeyIterator",
    "java/util/LinkedHashMap$LinkedEntryIterator",
    "java/util/LinkedHashMap$LinkedKeyIterator",
    "java/util/LinkedList$ListItr",
    "java/util/PriorityQueue$Itr",
    "java/util/TreeMap$EntryIterator",
    "java/util/TreeMap$KeyIterator",
    "java/util/Vector$Itr",
    "java/util/WeakHashMap$EntryIterator",
    "java/util/concurrent/ArrayBlockingQueue$Itr",
    "java/util/concurrent/ConcurrentHashMap$EntryIterator",
    "java/util/concurrent/ConcurrentLinkedDeque$Itr",
    "java/util/concurrent/ConcurrentLinkedQueue$Itr",
    "java/util/concurrent/ConcurrentSkipListMap$EntryIterator",
    "java/util/concurrent/ConcurrentSkipListMap$KeyIterator",
    "java/util/concurrent/CopyOnWriteArrayList$COWIterator",
    "java/util/concurrent/LinkedBlockingDeque$Itr",
    "java/util/concurrent/LinkedBlockingQueue$Itr",
};

// Only the two reading methods have rows. setValue, which can write through to the application's
// map, gets no rule from this table.
constexpr RuleRow kMapEntryRows[] = {
    {"getKey", "", kAllowRow, nullptr, kNoFlags},
    {"getValue", "", kAllowRow, nullptr, kNoFlags},
};

// JDK releases name their entry classes differently, so HashMap$Entry and HashMap$Node both stand
// here; a name that the running JDK lacks matches nothing. LinkedHashMap$Entry is listed although
// it derives from HashMap's entry class, because the rows do not set kS.
constexpr const char* kMapEntryClasses[] = {
    "com/vornel/common/collect/ImmutableEntry",
    "com/vornel/common/collect/ImmutableMapEntry",
    "com/vornel/common/collect/ImmutableMapEntry$NonTerminalImmutableMapEntry",
    "java/util/AbstractMap$SimpleImmutableEntry",
    "java/util/Collections$UnmodifiableMap$UnmodifiableEntrySet$UnmodifiableEntry",
    "java/util/HashMap$Entry",
    "java/util/HashMap$Node",
    "java/util/Hashtable$Entry",
    "java/util/LinkedHashMap$Entry",
    "java/util/TreeMap$Entry",
    "java/util/WeakHashMap$Entry",
    "java/util/concurrent/ConcurrentHashMap$MapEntry",
    "java/util/concurrent/ConcurrentHashMap$WriteThroughEntry",
};

// Empty name and empty signature match any call, so a row placed after this one would never be
// reached.
constexpr RuleRow kAllowAllRows[] = {{"", "", kAllowRow, nullptr, kNoFlags}};

// The single catch-all row covers static and instance methods alike, including methods that a
// later JDK adds. Before adding a class, check all its methods, not only the ones expressions are
// expected to use.
constexpr const char* kAllowAllClasses[] = {
    "java/lang/Boolean", "java/lang/Byte",  "java/lang/Character", "java/lang/Double",
    "java/lang/Float",   "java/lang/Integer", "java/lang/Long",    "java/lang/Math",
    "java/lang/Short",   "java/lang/StrictMath",
};

// wait would suspend the thread that hit the breakpoint and notify would wake application threads,
// so both are refused. Their overloads are named by descriptor, which leaves an application's own
// wait(String) unmatched. clone sets kR because its result is a fresh object, one that rules with
// kN may then accept.
constexpr RuleRow kObjectRows[] = {
    {"equals", "(Ljava/lang/Object;)Z", kAllowRow, nullptr, kS},
    {"getClass", "()Ljava/lang/Class;", kAllowRow, nullptr, kS},
    {"hashCode", "()I", kAllowRow, nullptr, kS},
    {"clone", "()Ljava/lang/Object;", kAllowRow, &ObjectClonePre, kS | kR},
    {"toString", "()Ljava/lang/String;", kAllowRow, nullptr, kS},
    {"wait", "()V", kBlockRow, nullptr, kS},
    {"wait", "(J)V", kBlockRow, nullptr, kS},
    {"wait", "(JI)V", kBlockRow, nullptr, kS},
    {"notify", "()V", kBlockRow, nullptr, kS},
    {"notifyAll", "()V", kBlockRow, nullptr, kS},
};

// The blocked methods reach beyond reading a Class: forName can load a class and run its static
// initializer, newInstance runs a constructor, and setSigners changes the Class object. The names
// are all different, so the order of these rows does not matter. A method without a row, such as
// getMethod, gets no rule from this table.
constexpr RuleRow kClassRows[] = {
    {"forName", "", kBlockRow, nullptr, kNoFlags},
    {"getClassLoader", "", kBlockRow, nullptr, kNoFlags},
    {"getClassLoader0", "", kBlockRow, nullptr, kNoFlags},
    {"newInstance", "", kBlockRow, nullptr, kNoFlags},
    {"setSigners", "", kBlockRow, nullptr, kNoFlags},
    {"getCanonicalName", "", kAllowRow, nullptr, kNoFlags},
    {"getComponentType", "", kAllowRow, nullptr, kNoFlags},
    {"getDeclaringClass", "", kAllowRow, nullptr, kNoFlags},
    {"getEnclosingClass", "", kAllowRow, nullptr, kNoFlags},
    {"getEnumConstants", "", kAllowRow, nullptr, kNoFlags},
    {"getGenericInterfaces", "", kAllowRow, nullptr, kNoFlags},
    {"getGenericSuperclass", "", kAllowRow, nullptr, kNoFlags},
    {"getInterfaces", "", kAllowRow, nullptr, kNoFlags},
    {"getModifiers", "", kAllowRow, nullptr, kNoFlags},
    {"getName", "", kAllowRow, nullptr, kNoFlags},
    {"getPackage", "", kAllowRow, nullptr, kNoFlags},
    {"getSigners", "", kAllowRow, nullptr, kNoFlags},
    {"getSimpleBinaryName", "", kAllowRow, nullptr, kNoFlags},
    {"getSimpleName", "", kAllowRow, nullptr, kNoFlags},
    {"getSuperclass", "", kAllowRow, nullptr, kNoFlags},
    {"getTypeParameters", "", kAllowRow, nullptr, kNoFlags},
    {"isAnnotation", "", kAllowRow, nullptr, kNoFlags},
    {"isAnonymousClass", "", kAllowRow, nullptr, kNoFlags},
    {"isArray", "", kAllowRow, nullptr, kNoFlags},
    {"isAssignableFrom", "", kAllowRow, nullptr, kNoFlags},
    {"isEnum", "", kAllowRow, nullptr, kNoFlags},
    {"isInstance", "", kAllowRow, nullptr, kNoFlags},
    {"isInterface", "", kAllowRow, nullptr, kNoFlags},
    {"isLocalClass", "", kAllowRow, nullptr, kNoFlags},
    {"isLocalOrAnonymousClass", "", kAllowRow, nullptr, kNoFlags},
    {"isMemberClass", "", kAllowRow, nullptr, kNoFlags},
    {"isPrimitive", "", kAllowRow, nullptr, kNoFlags},
    {"isSynthetic", "", kAllowRow, nullptr, kNoFlags},
    {"toString", "", kAllowRow, nullptr, kNoFlags},
};

// The catch-all's hook bounds the texts that String's methods make, refuses transform, and
// refuses CharSequence arguments other than strings and StringBuilders, which the method would
// read through their own code. join over an Iterable walks the Iterable's own iterator and
// elements: it is interpreted.
constexpr RuleRow kStringRows[] = {
    {"format", "", kAllowRow, &StringFormatPre, kNoFlags},
    {"copyValueOf", "", kInterpretRow, nullptr, kNoFlags},
    {"getBytes", "", kInterpretRow, nullptr, kNoFlags},
    {"getChars", "", kInterpretRow, nullptr, kNoFlags},
    {"toCharArray", "", kInterpretRow, nullptr, kNoFlags},
    {"valueOf", "(Ljava/lang/Object;)Ljava/lang/String;", kInterpretRow, nullptr, kNoFlags},
    {"join", "(Ljava/lang/CharSequence;Ljava/lang/Iterable;)Ljava/lang/String;", kInterpretRow,
     nullptr, kNoFlags},
    {"", "", kAllowRow, &StringResultLengthPre, kNoFlags},
};

// The order matters: the second row matches any append, so it would also take append(Object) if it
// came first. That overload calls the argument's toString, which may be application code, and is
// therefore interpreted. The other overloads, such as append(int), are called directly, but kN
// limits them to builders the evaluation made, since append changes its builder.
constexpr RuleRow kStringBuilderRows[] = {
    {"append", "(Ljava/lang/Object;)Ljava/lang/StringBuilder;", kInterpretRow, nullptr, kNoFlags},
    {"append", "", kAllowRow, &StringBuilderAppendPre, kN},
};

// arraycopy writes into its destination array, and it is the one row here with a hook. The other
// three read the environment or the system properties. Methods with wider effects, such as exit
// and setProperty, get no rule from this table.
constexpr RuleRow kSystemRows[] = {
    {"arraycopy", "", kAllowRow, &SystemArraycopyPre, kNoFlags},
    {"getenv", "", kAllowRow, nullptr, kNoFlags},
    {"getProperties", "", kAllowRow, nullptr, kNoFlags},
    {"getProperty", "", kAllowRow, nullptr, kNoFlags},
};

constexpr RuleRow kThreadRows[] = {{"currentThread", "", kAllowRow, nullptr, kNoFlags}};
constexpr RuleRow kThreadLocalRows[] = {
    {"get", "()Ljava/lang/Object;", kAllowRow, nullptr, kNoFlags}};
// Throwable's constructors call this method, so creating an exception needs it. It overwrites the
// recorded stack trace; kN keeps it away from the application's exceptions, and kS extends the row
// to classes derived from Throwable.
constexpr RuleRow kThrowableRows[] = {
    {"fillInStackTrace", "()Ljava/lang/Throwable;", kAllowRow, nullptr, kS | kN}};

// A Date can be changed, so only reading methods have rows; setTime has none. Unlike the clone row
// of Object, this one does not set kR, so its result is not marked as a new object.
constexpr RuleRow kDateRows[] = {
    {"after", "", kAllowRow, nullptr, kNoFlags},    {"before", "", kAllowRow, nullptr, kNoFlags},
    {"clone", "", kAllowRow, nullptr, kNoFlags},    {"compareTo", "", kAllowRow, nullptr, kNoFlags},
    {"equals", "", kAllowRow, nullptr, kNoFlags},   {"getTime", "", kAllowRow, nullptr, kNoFlags},
    {"hashCode", "", kAllowRow, nullptr, kNoFlags}, {"toString", "", kAllowRow, nullptr, kNoFlags},
};

// The empty signature takes in overloads as well, such as BigInteger's toString(int) with a radix.
constexpr RuleRow kToStringRows[] = {{"toString", "", kAllowRow, nullptr, kNoFlags}};

// The same two methods as kIteratorRows, with kS added so that iterators derived from the class
// are covered without being listed. next still needs an iterator the evaluation made.
constexpr RuleRow kIndexedListIteratorRows[] = {
    {"hasNext", "()Z", kAllowRow, nullptr, kS},
    {"next", "()Ljava/lang/Object;", kAllowRow, nullptr, kS | kN},
};

// DefaultMethodsConfig assigns these after the families, so a class named both here and in a
// family list keeps only the rows given here. A class listed twice here would keep only its last
// entry.
constexpr ClassRows kOwnRulesClasses[] = {
    {"java/lang/Object", kObjectRows},
    {"java/lang/Class", kClassRows},
    {"java/lang/String", kStringRows},
    {"java/lang/StringBuilder", kStringBuilderRows},
    {"java/lang/System", kSystemRows},
    {"java/lang/Thread", kThreadRows},
    {"java/lang/ThreadLocal", kThreadLocalRows},
    {"java/lang/Throwable", kThrowableRows},
    {"java/util/Date", kDateRows},
    {"java/util/LinkedHashMap", kLinkedHashMapRows},
    {"java/util/WeakHashMap", kWeakHashMapRows},
    {"java/util/WeakHashMap$EntrySet", kWeakHashMapEntrySetRows},
    {"java/math/BigDecimal", kToStringRows},
    {"java/math/BigInteger", kToStringRows},
    {"com/vornel/common/collect/AbstractIndexedListIterator", kIndexedListIteratorRows},
};

// Only with enable_msg_to_string (and enable_safe_caller).
constexpr RuleRow kMessageRows[] = {{"toString", "()Ljava/lang/String;", kAllowRow, nullptr, kS}};
// The row sets kS, which lets these two base classes stand for the classes derived from them. The
// nested Builder is not a subclass of the class around it and so has its own entry.
constexpr const char* kMessageClasses[] = {
    "com/vornel/msg/AbstractMessage",
    "com/vornel/msg/AbstractMessage$Builder",
};

// Makes one rule per row and keeps the order, which decides which rule wins. The size row of
// kWeakHashMapRows, for example, becomes Interpret when safe_caller is true and Block when it is
// false. The flag's value is passed in so that one table is built from a single reading of it.
std::vector<Config::Method> RulesOfRows(std::span<const RuleRow> rows, bool safe_caller) {
  std::vector<Config::Method> rules;
  rules.reserve(rows.size());
  for (const RuleRow& row : rows) {
    Config::Method rule;
    rule.name = row.name;
    rule.signature = row.signature;
    // A new RowAction needs a case here; without one the rule would keep the action of a
    // default-constructed Config::Method, which blocks.
    switch (row.action) {
      case kAllowRow: rule.action = Config::Method::Action::Allow; break;
      case kBlockRow: rule.action = Config::Method::Action::Block; break;
      case kInterpretRow:
        rule.action =
            safe_caller ? Config::Method::Action::Interpret : Config::Method::Action::Block;
        break;
    }
    rule.pre_call = row.pre_call;
    // Each bit is tested by itself. The clone row of Object has kS | kR, which is 5: 5 & 1 and 5 &
    // 4 are nonzero and 5 & 2 is zero, so it applies to subclasses and returns a new object but is
    // not limited to new objects.
    rule.applies_to_subclasses = (row.flags & kS) != 0;
    rule.new_objects_only = (row.flags & kN) != 0;
    rule.result_is_new_object = (row.flags & kR) != 0;
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Assigns rather than appends, so rules already stored for a class are lost. Each class gets its
// own copy of the rules, which lets AddExtraFlagRules extend one class without touching the rest
// of its family.
void AddFamilyRules(std::span<const char* const> classes, std::span<const RuleRow> rows,
                    bool safe_caller, std::map<std::string, std::vector<Config::Method>>* rules) {
  for (const char* class_name : classes) (*rules)[class_name] = RulesOfRows(rows, safe_caller);
}

// Appends the extra rules that the three testing flags ask for.
void AddExtraFlagRules(std::map<std::string, std::vector<Config::Method>>* rules) {
  // The order of the three loops settles conflicts among the extra rules, as the first match wins:
  // a method named in both the allowed and the blocked flag is allowed. SplitString returns
  // copies, so the loop does not depend on the temporary flag value.
  for (const std::string& piece : SplitString(core::GetFlag(FLAGS_extra_allowed_methods))) {
    // A piece without '#' gives two empty strings. Its rule is stored under the empty class name,
    // which DefaultConfig turns into "L;", the signature of no class. A piece such as "a/B#" has
    // an empty method name, and its rule matches every method of a/B.
    auto [class_name, method_name] = SplitMethod(piece);
    VLOG(1) << "Adding allow rule for class " << class_name << ", method " << method_name;
    Config::Method rule;
    rule.name = method_name;
    rule.action = Config::Method::Action::Allow;
    (*rules)[class_name].push_back(std::move(rule));
  }

  for (const std::string& piece : SplitString(core::GetFlag(FLAGS_extra_blocked_methods))) {
    auto [class_name, method_name] = SplitMethod(piece);
    VLOG(1) << "Adding block rule for class " << class_name << ", method " << method_name;
    (*rules)[class_name].push_back(Block(method_name));
  }

  // This loop runs last so that a blocked method stays blocked in an allowed class: with
  // "a/B#stop" blocked and "a/B" listed here, stop is refused and the class's other methods
  // without an earlier rule are allowed.
  for (const std::string& class_name :
       SplitString(core::GetFlag(FLAGS_extra_whitelisted_classes))) {
    VLOG(1) << "Adding allow-all rule for class " << class_name;
    // Name and signature are left empty, which makes the rule match every method.
    Config::Method rule;
    rule.action = Config::Method::Action::Allow;
    (*rules)[class_name].push_back(std::move(rule));
  }
}

}  // namespace

std::unique_ptr<Config> DefaultConfig() {
  Config::Builder builder;
  // InterpretAll and DefaultMethodsConfig read this flag again, so it must not change during the
  // call, or the default rule, the quotas and the class rules could disagree.
  if (core::GetFlag(FLAGS_enable_safe_caller)) {
    builder.SetDefaultMethodRule(InterpretAll());
    // The order is classes, then instructions: {5, 1000} with the default flags. Both are ints, so
    // swapped values would still compile.
    builder.SetQuota(Config::MethodCallQuotaType::Expression,
                     {core::GetFlag(FLAGS_expression_max_classes_load_quota),
                      core::GetFlag(FLAGS_expression_max_interpreter_instructions_quota)});
    builder.SetQuota(Config::MethodCallQuotaType::PrettyPrinters,
                     {core::GetFlag(FLAGS_pretty_printers_max_classes_load_quota),
                      core::GetFlag(FLAGS_pretty_printers_max_interpreter_instructions_quota)});
    builder.SetQuota(Config::MethodCallQuotaType::DynamicLog,
                     {core::GetFlag(FLAGS_dynamic_log_max_classes_load_quota),
                      core::GetFlag(FLAGS_dynamic_log_max_interpreter_instructions_quota)});
  } else {
    // A default-constructed rule blocks, so a method that no class rule covers is refused.
    builder.SetDefaultMethodRule(Config::Method());
  }

  // The map is a temporary that lives until the loop ends, so its rule vectors can be moved out
  // instead of copied. The key "java/util/ArrayList" becomes "Ljava/util/ArrayList;".
  for (auto& [class_name, rules] : DefaultMethodsConfig()) {
    builder.SetClassConfig("L" + class_name + ";", std::move(rules));
  }

  return builder.Build();
}

Config::Method InterpretAll() {
  Config::Method rule;
  rule.action = core::GetFlag(FLAGS_enable_safe_caller) ? Config::Method::Action::Interpret
                                                        : Config::Method::Action::Block;
  return rule;
}

// The signature stays empty, which is what takes in all overloads. An empty method_name would
// match every method of the class.
Config::Method Block(std::string method_name) {
  Config::Method rule;
  rule.name = std::move(method_name);
  rule.action = Config::Method::Action::Block;
  return rule;
}

// The order of the steps matters: the tables are assigned and the extra rules appended, so extras
// added earlier would be lost for any class that a table also names.
std::map<std::string, std::vector<Config::Method>> DefaultMethodsConfig() {
  const bool safe_caller = core::GetFlag(FLAGS_enable_safe_caller);
  std::map<std::string, std::vector<Config::Method>> rules;
  AddFamilyRules(kCollectionClasses, kCollectionRows, safe_caller, &rules);
  AddFamilyRules(kIteratorClasses, kIteratorRows, safe_caller, &rules);
  AddFamilyRules(kMapEntryClasses, kMapEntryRows, safe_caller, &rules);
  AddFamilyRules(kAllowAllClasses, kAllowAllRows, safe_caller, &rules);
  for (const ClassRows& own : kOwnRulesClasses) {
    rules[own.class_name] = RulesOfRows(own.rows, safe_caller);
  }
  // Without both flags the message classes get no entry at all, rather than a blocking one, so
  // other rules decide about their toString.
  if (safe_caller && core::GetFlag(FLAGS_enable_msg_to_string)) {
    LOG(INFO) << "Enabling message toString().";
    AddFamilyRules(kMessageClasses, kMessageRows, safe_caller, &rules);
  }
  AddExtraFlagRules(&rules);
  return rules;
}

// getline succeeds on an empty piece as long as it consumes a ':', and fails once nothing is left
// to read. So ":" gives one empty piece, and "a:b:" gives "a" and "b".
std::vector<std::string> SplitString(const std::string& text) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, ':')) pieces.push_back(piece);
  return pieces;
}

// Later '#' characters stay in the method part: "a/B#c#d" gives "a/B" and "c#d". With '#' at the
// very end, hash + 1 equals the length, which substr accepts, giving an empty method.
std::pair<std::string, std::string> SplitMethod(const std::string& text) {
  const size_t hash = text.find('#');
  if (hash == std::string::npos) return {};
  return {text.substr(0, hash), text.substr(hash + 1)};
}

}  // namespace zuraradi::zuvo
