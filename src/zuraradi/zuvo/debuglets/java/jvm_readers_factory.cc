/*
 * Resolves the names in an expression to classes, fields, methods, locals and array readers, as
 * seen from one method and location. Class names go through FindClassByName, which asks the class
 * index first and the class-path lookup only to explain a miss; signatures go straight to the
 * index. Once a class is found, its fields and methods are picked from the entry that the
 * class-metadata reader returns for it, while locals come from the method-locals entry of the
 * evaluation point's method. Each service pointer in evaluators_ may be null, and then the lookup
 * behaves as if nothing was found.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_readers_factory.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_object_array_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_primitive_array_reader.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

// Converts the declaring class's signature to a dotted name, in which a nested class also follows
// a dot, as in com.vornel.zuvoexpr.Frames.Inner. The result is empty when either JVMTI call fails;
// FindClassByName then finds no dot in it and skips its package step.
std::string JvmReadersFactory::GetEvaluationPointClassName() {
  jclass cls = nullptr;
  jvmtiError error = jvmti()->GetMethodDeclaringClass(method_, &cls);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetMethodDeclaringClass failed, error: " << error;
    return "";
  }
  // JVMTI returns the class as a local reference; owning it here releases it on both returns
  // below.
  JniLocalRef owned(cls);
  char* signature = nullptr;
  error = jvmti()->GetClassSignature(cls, &signature, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassSignature failed, error: " << error;
    return "";
  }
  std::string name = TypeNameFromJObjectSignature(signature);
  // The signature was allocated by JVMTI and must go back through its Deallocate, but only after
  // the name has been built from it.
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(signature));
  return name;
}

// The caller has to release the reference, which the methods here do by wrapping it in a
// JniLocalRef or by passing it on to their own caller. A missing index looks the same as a class
// that is not listed.
jclass JvmReadersFactory::FindIndexedClassBySignature(const std::string& signature) {
  if (evaluators_->class_indexer == nullptr) return nullptr;
  return evaluators_->class_indexer->FindClassBySignature(signature);
}

jclass JvmReadersFactory::FindIndexedClassByName(const std::string& name) {
  if (evaluators_->class_indexer == nullptr) return nullptr;
  return evaluators_->class_indexer->FindClassByName(name);
}

// Tries the name as written, then under java.lang, then beside the evaluation point's class, and
// the first hit wins: a Process in the default package is found before java.lang.Process. The
// class path is consulted only after all three miss. On success error is blank, because it is
// reset first, and the caller owns the returned local reference.
jclass JvmReadersFactory::FindClassByName(const std::string& class_name,
                                          FormatMessageModel* error) {
  *error = FormatMessageModel{};
  if (jclass cls = FindIndexedClassByName(class_name)) return cls;
  if (jclass cls = FindIndexedClassByName("java.lang." + class_name)) return cls;
  const std::string point_class = GetEvaluationPointClassName();
  const size_t last_dot = point_class.rfind('.');
  // The prefix keeps its dot: com.vornel.zuvoexpr.Frames gives "com.vornel.zuvoexpr.", so Helper
  // is looked up as com.vornel.zuvoexpr.Helper. A class in the default package has no dot, and its
  // neighbours were already covered by the first lookup.
  if (last_dot != std::string::npos && last_dot != 0) {
    if (jclass cls = FindIndexedClassByName(point_class.substr(0, last_dot + 1) + class_name)) {
      return cls;
    }
  }

  std::vector<std::string> candidates;
  if (evaluators_->class_path_lookup != nullptr) {
    candidates = evaluators_->class_path_lookup->FindClassesByName(class_name);
  }
  // Sorting makes the message independent of the order in which the lookup returns its matches,
  // and decides which three are named when there are more.
  std::sort(candidates.begin(), candidates.end());
  switch (candidates.size()) {
    case 0:
      *error = FormatMessageModel{InvalidIdentifier, {class_name}};
      return nullptr;
    case 1: {
      // The class path knows the class, but only the index can supply a jclass. A miss here
      // therefore means "not loaded", which tells the user more than "not found". This step also
      // finds a loaded class in a package the three lookups above did not try.
      if (jclass cls = FindIndexedClassBySignature(candidates[0])) return cls;
      *error = FormatMessageModel{ClassNotLoaded,
                                  {TypeNameFromJObjectSignature(candidates[0]), candidates[0]}};
      return nullptr;
    }
    // From two candidates on, the name is refused even if one of them is loaded; choosing that one
    // would make the meaning of an expression depend on what happens to be loaded.
    case 2:
      *error = FormatMessageModel{AmbiguousClassName2,
                                  {class_name, TypeNameFromJObjectSignature(candidates[0]),
                                   TypeNameFromJObjectSignature(candidates[1])}};
      return nullptr;
    case 3:
      *error = FormatMessageModel{AmbiguousClassName3,
                                  {class_name, TypeNameFromJObjectSignature(candidates[0]),
                                   TypeNameFromJObjectSignature(candidates[1]),
                                   TypeNameFromJObjectSignature(candidates[2])}};
      return nullptr;
    // Three candidates are named and the rest counted: with five, the last parameter is 2.
    default:
      *error = FormatMessageModel{
          AmbiguousClassName4OrMore,
          {class_name, TypeNameFromJObjectSignature(candidates[0]),
           TypeNameFromJObjectSignature(candidates[1]), TypeNameFromJObjectSignature(candidates[2]),
           std::to_string(candidates.size() - 3)}};
      return nullptr;
  }
}

// A false result covers more than incompatible types: it is also the answer for an array on either
// side, even for two equal array signatures, and for a class the index does not hold.
bool JvmReadersFactory::IsAssignable(const std::string& from_signature,
                                     const std::string& to_signature) {
  if (IsArrayObjectSignature(from_signature) || IsArrayObjectSignature(to_signature)) {
    return false;
  }
  JniLocalRef from(FindIndexedClassBySignature(from_signature));
  if (from == nullptr) return false;
  JniLocalRef to(FindIndexedClassBySignature(to_signature));
  if (to == nullptr) return false;
  // JNI takes the source class first and asks whether it can be cast to the second, the reverse of
  // how Java's Class.isAssignableFrom reads.
  return jni()->IsAssignableFrom(static_cast<jclass>(from.get()), static_cast<jclass>(to.get()));
}

// Leaves the error parameter untouched, so a null result alone tells the caller that no such local
// exists at this point.
std::unique_ptr<LocalVariableReader> JvmReadersFactory::CreateLocalVariableReader(
    const std::string& name, FormatMessageModel*) {
  if (evaluators_->method_locals == nullptr) return nullptr;
  // Holding the shared pointer keeps the entry alive while its readers are examined; the clone
  // returned does not depend on it.
  std::shared_ptr<const MethodLocals::Entry> entry =
      evaluators_->method_locals->GetLocalVariables(method_);
  for (const auto& reader : entry->locals) {
    // The location test matters as well as the name, since one method may declare the same name in
    // several separate scopes.
    if (reader->IsDefinedAtLocation(location_) && reader->GetName() == name) {
      return reader->Clone();
    }
  }
  return nullptr;
}

// Null also for a static method, whose entry has no local instance; FindLocalInstanceMethods
// relies on this to return an empty list.
std::unique_ptr<LocalVariableReader> JvmReadersFactory::CreateLocalInstanceReader() {
  if (evaluators_->method_locals == nullptr) return nullptr;
  std::shared_ptr<const MethodLocals::Entry> entry =
      evaluators_->method_locals->GetLocalVariables(method_);
  if (entry->local_instance == nullptr) return nullptr;
  return entry->local_instance->Clone();
}

std::unique_ptr<InstanceFieldReader> JvmReadersFactory::CreateInstanceFieldReader(
    const std::string& class_signature, const std::string& field_name, FormatMessageModel* error) {
  JniLocalRef cls(FindIndexedClassBySignature(class_signature));
  // A missing metadata reader is reported in the same way as an unindexed class, as
  // ClassNotLoaded.
  if (cls == nullptr || evaluators_->class_metadata_reader == nullptr) {
    LOG(WARNING) << "Class not found: " << class_signature;
    *error = FormatMessageModel{ClassNotLoaded,
                                {TypeNameFromJObjectSignature(class_signature), class_signature}};
    return nullptr;
  }
  const ClassMetadataReader::Entry& metadata =
      evaluators_->class_metadata_reader->GetClassMetadata(static_cast<jclass>(cls.get()));
  // The entry lists superclass fields first; the most derived declaration of a name hides the
  // others, as in Java.
  for (auto reader = metadata.instance_fields.rbegin(); reader != metadata.instance_fields.rend();
       ++reader) {
    if ((*reader)->GetName() == field_name) return (*reader)->Clone();
  }
  *error = FormatMessageModel{InstanceFieldNotFound,
                              {field_name, TypeNameFromJObjectSignature(class_signature)}};
  return nullptr;
}

// Null does not say whether the field or the metadata reader is missing, and no message is set
// here: each CreateStaticFieldReader overload adds the one that fits its form of the name.
std::unique_ptr<StaticFieldReader> JvmReadersFactory::FindStaticField(
    jclass cls, const std::string& field_name) {
  if (evaluators_->class_metadata_reader == nullptr) return nullptr;
  const ClassMetadataReader::Entry& metadata =
      evaluators_->class_metadata_reader->GetClassMetadata(cls);
  // Searched from the class itself up, so that a class's own static field hides an inherited one.
  for (auto reader = metadata.static_fields.rbegin(); reader != metadata.static_fields.rend();
       ++reader) {
    if ((*reader)->GetName() == field_name) return (*reader)->Clone();
  }
  return nullptr;
}

// Handles an unqualified name, looked up in the class that declares the evaluation point's method.
// A miss is reported as InvalidIdentifier because the user named no class that the message could
// mention.
std::unique_ptr<StaticFieldReader> JvmReadersFactory::CreateStaticFieldReader(
    const std::string& field_name, FormatMessageModel* error) {
  jclass cls = nullptr;
  jvmtiError code = jvmti()->GetMethodDeclaringClass(method_, &cls);
  if (code != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetMethodDeclaringClass failed, error: " << code;
    return nullptr;
  }
  JniLocalRef owned(cls);
  std::unique_ptr<StaticFieldReader> reader = FindStaticField(cls, field_name);
  if (reader == nullptr) *error = FormatMessageModel{InvalidIdentifier, {field_name}};
  return reader;
}

std::unique_ptr<StaticFieldReader> JvmReadersFactory::CreateStaticFieldReader(
    const std::string& class_name, const std::string& field_name, FormatMessageModel* error) {
  // Through the interface, so that a subclass resolving classes otherwise is asked.
  JniLocalRef cls(FindClassByName(class_name, error));
  // FindClassByName has already filled in error, with the reason the class could not be resolved.
  if (cls == nullptr) return nullptr;
  std::unique_ptr<StaticFieldReader> reader =
      FindStaticField(static_cast<jclass>(cls.get()), field_name);
  // The message repeats the class name as the user wrote it, such as Helper, not the full name it
  // was resolved to.
  if (reader == nullptr) *error = FormatMessageModel{StaticFieldNotFound, {field_name, class_name}};
  return reader;
}

// Matches by name and static flag only, so every overload is returned, in metadata order; choosing
// among them by argument types is left to the caller. Math.abs, for example, yields four records.
std::vector<ClassMetadataReader::Method> JvmReadersFactory::FilterMethods(
    jclass cls, const std::string& method_name, bool is_static) {
  std::vector<ClassMetadataReader::Method> methods;
  if (evaluators_->class_metadata_reader == nullptr) return methods;
  const ClassMetadataReader::Entry& metadata =
      evaluators_->class_metadata_reader->GetClassMetadata(cls);
  for (const ClassMetadataReader::Method& method : metadata.methods) {
    if (method.name == method_name && method.is_static() == is_static) methods.push_back(method);
  }
  return methods;
}

// Searches from the static type of "this", by way of FindInstanceMethods. An empty result means no
// instance, no class or no such method alike.
std::vector<ClassMetadataReader::Method> JvmReadersFactory::FindLocalInstanceMethods(
    const std::string& method_name) {
  std::unique_ptr<LocalVariableReader> local_instance = CreateLocalInstanceReader();
  if (local_instance == nullptr) return {};
  std::vector<ClassMetadataReader::Method> methods;
  // FindInstanceMethods needs somewhere to write its message; this method has no error parameter,
  // so the text is dropped.
  FormatMessageModel scratch;
  FindInstanceMethods(local_instance->GetStaticType().object_signature, method_name, &methods,
                      &scratch);
  return methods;
}

// True means only that the class was found: methods may still be empty when nothing has that name.
// On success the list is replaced, not appended to, and error is left as it was; on failure
// methods keeps its old content.
bool JvmReadersFactory::FindInstanceMethods(const std::string& class_signature,
                                            const std::string& method_name,
                                            std::vector<ClassMetadataReader::Method>* methods,
                                            FormatMessageModel* error) {
  // An array has the methods of java.lang.Object, clone among them; the index lists no array
  // class.
  JniLocalRef cls(FindIndexedClassBySignature(
      IsArrayObjectSignature(class_signature) ? "Ljava/lang/Object;" : class_signature));
  if (cls == nullptr) {
    LOG(ERROR) << "Instance class not found: " << class_signature;
    *error = FormatMessageModel{ClassNotLoaded,
                                {TypeNameFromJObjectSignature(class_signature), class_signature}};
    return false;
  }
  *methods = FilterMethods(static_cast<jclass>(cls.get()), method_name, false);
  return true;
}

// The unqualified form looks in the declaring class of the evaluation point's method and, having
// no error parameter, gives an empty list if that class cannot be obtained.
std::vector<ClassMetadataReader::Method> JvmReadersFactory::FindStaticMethods(
    const std::string& method_name) {
  JniLocalRef cls = GetMethodDeclaringClass(method_);
  if (cls == nullptr) return {};
  return FilterMethods(static_cast<jclass>(cls.get()), method_name, true);
}

bool JvmReadersFactory::FindStaticMethods(const std::string& class_name,
                                          const std::string& method_name,
                                          std::vector<ClassMetadataReader::Method>* methods,
                                          FormatMessageModel* error) {
  JniLocalRef cls(FindClassByName(class_name, error));
  // The message comes from FindClassByName; methods is not touched on this path.
  if (cls == nullptr) return false;
  *methods = FilterMethods(static_cast<jclass>(cls.get()), method_name, true);
  return true;
}

// Returns null for a signature that is not an array and for an array of void. The element type is
// taken one dimension down, so "[I" gets the int reader, while "[[I" has arrays as elements and
// gets the object reader.
std::unique_ptr<ArrayReader> JvmReadersFactory::CreateArrayReader(
    const JSignature& array_signature) {
  if (!IsArrayObjectType(array_signature)) return nullptr;
  switch (GetArrayElementJSignature(array_signature).type) {
    case JType::Void:
      return nullptr;
    case JType::Boolean:
      return std::make_unique<JvmPrimitiveArrayReader<unsigned char>>();
    case JType::Byte:
      return std::make_unique<JvmPrimitiveArrayReader<signed char>>();
    case JType::Char:
      return std::make_unique<JvmPrimitiveArrayReader<unsigned short>>();
    case JType::Short:
      return std::make_unique<JvmPrimitiveArrayReader<short>>();
    case JType::Int:
      return std::make_unique<JvmPrimitiveArrayReader<int>>();
    case JType::Long:
      return std::make_unique<JvmPrimitiveArrayReader<long>>();
    case JType::Float:
      return std::make_unique<JvmPrimitiveArrayReader<float>>();
    case JType::Double:
      return std::make_unique<JvmPrimitiveArrayReader<double>>();
    case JType::Object:
      return std::make_unique<JvmObjectArrayReader>();
  }
  // Reached only if the type holds a value outside the cases above; the switch has no default,
  // which lets compilers warn about an enumerator left out.
  return nullptr;
}

}  // namespace zuraradi::zuvo
