// Named module initialisers with declared dependencies.
//
// A unit does its start-up work in a plain function registered, from a static constructor, under
// a type ("module" for the start-up sequence) and a unique name:
//
//   REGISTER_MODULE_INITIALIZER(localfile, { RegisterLocalFileFactory(); });
//   REGISTER_MODULE_INITIALIZER_SEQUENCE(localfile, file);  // "localfile" runs before "file"
//
// RunInitializers(type) runs every initialiser of the type that has not run yet, in byte-wise
// order of the names, each preceded by its not-yet-run dependencies (byte-wise, depth first).
// Require() runs one initialiser (and its dependencies) early. An initialiser runs at most once.
// A duplicate name, a dependency cycle and a needed dependency whose unit is not linked in are
// fatal.
//
// Thread safety: one process-wide lock guards the registry; it is released while an initialiser's
// function runs, so the function may register, require or query. Only one thread at a time runs
// initialisers of one type; that thread may nest runs, other threads wait. Registration allocates
// only map nodes; the registry is never freed.
#ifndef BASE_VORNEL_INITIALIZER_H_
#define BASE_VORNEL_INITIALIZER_H_

#include <set>
#include <string_view>

class VornelInitializer {
 public:
  // Says that the strings passed with it are constants that outlive the registry: the registry
  // keeps the pointers and never copies the text.
  struct StaticString {};

  using Function = void (*)();

  // A named initialiser that must run before another. `initializer` may be null when the unit
  // that defines it is not linked in; running the dependent one is then fatal.
  struct Dependency {
    Dependency(const char* n, VornelInitializer* i) : name(n), initializer(i) {}
    const char* const name;
    VornelInitializer* const initializer;
  };

  // Declares at static construction that `dependency` runs before the initialiser `name`.
  class DependencyRegisterer {
   public:
    DependencyRegisterer(StaticString, const char* type, const char* name,
                         VornelInitializer* initializer, const Dependency& dependency);
  };

  // Registers the initialiser; a second object with the same type and name is fatal.
  VornelInitializer(StaticString, const char* type, const char* name, Function function);
  VornelInitializer(const VornelInitializer&) = delete;
  VornelInitializer& operator=(const VornelInitializer&) = delete;

  // Runs every initialiser of `type` that has not run yet; an unknown type does nothing.
  static void RunInitializers(StaticString, const char* type);

  // Runs this initialiser, after its dependencies, unless it has run already.
  void Require();

  const char* type() const { return type_; }
  const char* name() const { return name_; }
  bool done() const;

 private:
  class TypeData;
  struct InitializerData;
  friend class TypeData;

  // The data of `type`; created when missing if `create`, else null when missing. Caller holds
  // the registry lock.
  static TypeData* FindTypeData(const char* type, bool create);

  const char* const type_;
  const char* const name_;
  const Function function_;
  bool done_ = false;       // the function has returned; guarded by the registry lock
  bool is_active_ = false;  // its dependencies or function are running; same lock
};

// Registers an initialiser, as a `VornelInitializer` object of the process's life would, for a
// unit that cannot define such an object: the allocator, which every program links (those below
// this library included), calls this through a weak reference, so that its initialiser exists
// exactly in the programs that have the start-up sequence.
void VornelRegisterInitializer(VornelInitializer::StaticString, const char* type,
                               const char* name, VornelInitializer::Function function);

// Replaces *modules by the names of the "module" initialisers whose functions are running now.
void VornelInitializerGetModuleRunning(std::set<std::string_view>* modules);

#define VORNEL_INITIALIZER_INTERNAL_TYPE "module"

// Defines the "module" initialiser `name` with the statement block `body`.
#define REGISTER_MODULE_INITIALIZER(name, body)                                     \
  static void vornel_init_module_##name() { body; }                                 \
  VornelInitializer vornel_initializer_module_##name(                               \
      VornelInitializer::StaticString(), VORNEL_INITIALIZER_INTERNAL_TYPE, #name,   \
      &vornel_init_module_##name)

// Declares that the module `before` runs before the module `after`. Either may live in another
// unit; one whose unit is not linked in is known by name only.
// The sequence often follows the definition of one of its initialisers in the same file; its weak
// declaration then comes after that definition, which clang reports and has no use for.
#if defined(__clang__)
#define VORNEL_INITIALIZER_INTERNAL_LATE_WEAK_BEGIN \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wignored-attributes\"")
#define VORNEL_INITIALIZER_INTERNAL_LATE_WEAK_END _Pragma("clang diagnostic pop")
#else
#define VORNEL_INITIALIZER_INTERNAL_LATE_WEAK_BEGIN
#define VORNEL_INITIALIZER_INTERNAL_LATE_WEAK_END
#endif

#define REGISTER_MODULE_INITIALIZER_SEQUENCE(before, after)                               \
  VORNEL_INITIALIZER_INTERNAL_LATE_WEAK_BEGIN                                              \
  extern VornelInitializer vornel_initializer_module_##before __attribute__((weak));     \
  extern VornelInitializer vornel_initializer_module_##after __attribute__((weak));      \
  VORNEL_INITIALIZER_INTERNAL_LATE_WEAK_END                                                \
  static VornelInitializer::DependencyRegisterer                                         \
      vornel_initializer_dependency_##before##_##after(                                  \
          VornelInitializer::StaticString(), VORNEL_INITIALIZER_INTERNAL_TYPE, #after,   \
          &vornel_initializer_module_##after,                                            \
          VornelInitializer::Dependency(#before, &vornel_initializer_module_##before))

#endif  // BASE_VORNEL_INITIALIZER_H_
