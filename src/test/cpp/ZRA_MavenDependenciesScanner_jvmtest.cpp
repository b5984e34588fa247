// The dependency scanner against the ArtifactsScanner fixture in a real JVM:
// what the companion reports, how it is ordered and cached, and that the
// scanner leaves no exception pending and no local reference behind on a
// thread that never returns to Java (-Xcheck:jni reports both).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JvmHarness.h"
#include "ZRA_MavenDependenciesScanner.h"

using zra_test::exceptionCleared;
using zra_test::LocalRef;
typedef ZRA_MavenDependenciesScanner Scanner;
typedef Scanner::Artifacts Artifacts;

namespace {

const char* const NONE = nullptr;  // a null element of a returned array

// The fixture's static fields, set and read through JNI.
class Companion {
 public:
  explicit Companion(JNIEnv* env) : m_env(env), m_class(env, env->FindClass(Scanner::SCANNER_CLASS)) {
    EXPECT_FALSE(exceptionCleared(env));
  }

  // Null `values` makes the scan return null.
  void setDependencies(const std::vector<const char*>* values) { setArray("dependencies", values); }
  void setUserPackages(const std::vector<const char*>* values) { setArray("userPackages", values); }
  void setDependencies(const std::vector<const char*>& values) { setArray("dependencies", &values); }
  void setUserPackages(const std::vector<const char*>& values) { setArray("userPackages", &values); }

  // Makes both scans throw, or stop throwing.
  void setFailing(bool failing) {
    jfieldID field = m_env->GetStaticFieldID(clazz(), "failure", "Ljava/lang/RuntimeException;");
    ASSERT_FALSE(exceptionCleared(m_env));
    if (!failing) {
      m_env->SetStaticObjectField(clazz(), field, nullptr);
      return;
    }
    LocalRef type(m_env, m_env->FindClass("java/lang/IllegalStateException"));
    ASSERT_FALSE(exceptionCleared(m_env));
    jmethodID init = m_env->GetMethodID(type.as<jclass>(), "<init>", "(Ljava/lang/String;)V");
    ASSERT_FALSE(exceptionCleared(m_env));
    LocalRef text(m_env, m_env->NewStringUTF("scanner fixture told to fail"));
    LocalRef error(m_env, m_env->NewObject(type.as<jclass>(), init, text.get()));
    ASSERT_FALSE(exceptionCleared(m_env));
    m_env->SetStaticObjectField(clazz(), field, error.get());
  }

  int userPackageScans() { return intField("userPackageScans"); }
  int dependencyScans() { return intField("dependencyScans"); }
  void resetCounts() {
    setInt("userPackageScans", 0);
    setInt("dependencyScans", 0);
  }

 private:
  jclass clazz() const { return m_class.as<jclass>(); }

  void setArray(const char* name, const std::vector<const char*>* values) {
    jfieldID field = m_env->GetStaticFieldID(clazz(), name, "[Ljava/lang/String;");
    ASSERT_FALSE(exceptionCleared(m_env));
    if (values == nullptr) {
      m_env->SetStaticObjectField(clazz(), field, nullptr);
      return;
    }
    LocalRef stringClass(m_env, m_env->FindClass("java/lang/String"));
    LocalRef array(m_env, m_env->NewObjectArray(static_cast<jsize>(values->size()), stringClass.as<jclass>(), nullptr));
    ASSERT_FALSE(exceptionCleared(m_env));
    for (size_t i = 0; i < values->size(); ++i) {
      if ((*values)[i] == nullptr) continue;
      LocalRef text(m_env, m_env->NewStringUTF((*values)[i]));
      m_env->SetObjectArrayElement(array.as<jobjectArray>(), static_cast<jsize>(i), text.get());
      ASSERT_FALSE(exceptionCleared(m_env));
    }
    m_env->SetStaticObjectField(clazz(), field, array.get());
  }

  int intField(const char* name) {
    jfieldID field = m_env->GetStaticFieldID(clazz(), name, "I");
    EXPECT_FALSE(exceptionCleared(m_env));
    return m_env->GetStaticIntField(clazz(), field);
  }
  void setInt(const char* name, int value) {
    jfieldID field = m_env->GetStaticFieldID(clazz(), name, "I");
    EXPECT_FALSE(exceptionCleared(m_env));
    m_env->SetStaticIntField(clazz(), field, value);
  }

  JNIEnv* m_env;
  LocalRef m_class;
};

class ScannerJvm : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scanner's state is process-wide: start each test from load.
    Scanner::enabled = false;
    Scanner::strUserPackages.clear();
    companion.setDependencies(nullptr);
    companion.setUserPackages(nullptr);
    companion.setFailing(false);
    companion.resetCounts();
    Scanner::init(zra_test::jvmti(), env);
    ASSERT_TRUE(Scanner::enabled);
    ASSERT_FALSE(env->ExceptionCheck());
  }
  void TearDown() override { EXPECT_FALSE(env->ExceptionCheck()); }

  JNIEnv* env = zra_test::env();
  Companion companion{env};
};

}  // namespace

TEST_F(ScannerJvm, ReportsTheCompanionsListsAsOrderedSets) {
  struct Case {
    const char* what;
    bool isNull;
    std::vector<const char*> returned;
    Artifacts expected;
  } cases[] = {
      {"null array", true, {}, {}},
      {"empty array", false, {}, {}},
      {"duplicates collapse", false, {"b.jar", "a.jar", "b.jar"}, {"a.jar", "b.jar"}},
      {"byte-wise order", false, {"b", "a", "B", "_", "a1"}, {"B", "_", "a", "a1", "b"}},
      {"null elements skipped", false, {NONE, "x.jar", NONE, "y.jar", NONE}, {"x.jar", "y.jar"}},
      {"only nulls", false, {NONE, NONE}, {}},
      {"modified UTF-8 kept", false, {"caf\xc3\xa9.jar", "cafe.jar"}, {"cafe.jar", "caf\xc3\xa9.jar"}},
  };
  for (const Case& c : cases) {
    companion.setDependencies(c.isNull ? nullptr : &c.returned);
    companion.setUserPackages(c.isNull ? nullptr : &c.returned);
    EXPECT_EQ(Scanner::scan4Dependencies(env), c.expected) << c.what;
    EXPECT_EQ(Scanner::scan4userPackages(env), c.expected) << c.what;
    EXPECT_FALSE(env->ExceptionCheck()) << c.what;
  }
  // Each scan calls its own method of the companion.
  companion.resetCounts();
  companion.setDependencies({"dep.jar"});
  companion.setUserPackages({"com.app"});
  EXPECT_EQ(Scanner::scan4Dependencies(env), Artifacts({"dep.jar"}));
  EXPECT_EQ(Scanner::scan4userPackages(env), Artifacts({"com.app"}));
  EXPECT_EQ(companion.dependencyScans(), 1);
  EXPECT_EQ(companion.userPackageScans(), 1);
}

TEST_F(ScannerJvm, ThrowingCompanionGivesEmptySetAndClearsTheException) {
  companion.setDependencies({"a.jar"});
  companion.setUserPackages({"com.app"});
  companion.setFailing(true);
  EXPECT_TRUE(Scanner::scan4Dependencies(env).empty());
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_TRUE(Scanner::scan4userPackages(env).empty());
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(Scanner::getStrUserPackages(env), "");
  EXPECT_FALSE(env->ExceptionCheck());

  companion.setFailing(false);
  EXPECT_EQ(Scanner::scan4Dependencies(env), Artifacts({"a.jar"}));
  EXPECT_EQ(Scanner::getStrUserPackages(env), "com.app");
}

TEST_F(ScannerJvm, ScansOfLongListsLeaveNoLocalReferences) {
  // Inside a frame of 16 local references -Xcheck:jni reports "exceeds
  // capacity" if the scanner keeps a reference per element (or any at all
  // across repeated scans).
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("artifact-" + std::to_string(1000 + i) + ".jar");
  std::vector<const char*> texts;
  for (auto& name : names) texts.push_back(name.c_str());
  companion.setDependencies(texts);
  companion.setUserPackages(texts);

  ASSERT_EQ(env->PushLocalFrame(16), JNI_OK);
  size_t total = 0;
  for (int round = 0; round < 20; ++round) {
    total += Scanner::scan4Dependencies(env).size();
    total += Scanner::scan4userPackages(env).size();
  }
  Scanner::strUserPackages.clear();
  std::string joined = Scanner::getStrUserPackages(env);
  env->PopLocalFrame(nullptr);
  EXPECT_EQ(total, 20u * 2 * 200);
  EXPECT_EQ(joined.size(), 200u * std::string("artifact-1000.jar;").size() - 1);
}

TEST_F(ScannerJvm, UserPackagesAreJoinedAndCachedOnceNotEmpty) {
  struct Case {
    std::vector<const char*> packages;
    const char* joined;
  } cases[] = {
      {{"b.pkg", "a.pkg"}, "a.pkg;b.pkg"},
      {{"one.pkg"}, "one.pkg"},
      {{"c", "a", "b", "a"}, "a;b;c"},
  };
  for (const Case& c : cases) {
    Scanner::strUserPackages.clear();
    companion.setUserPackages(c.packages);
    EXPECT_EQ(Scanner::getStrUserPackages(env), c.joined);
  }

  // Nothing reported: "" and a new scan on every call, until a scan reports
  // something; from then on the first text stays without further scans.
  Scanner::strUserPackages.clear();
  companion.setUserPackages(nullptr);
  companion.resetCounts();
  EXPECT_EQ(Scanner::getStrUserPackages(env), "");
  companion.setUserPackages(std::vector<const char*>{});
  EXPECT_EQ(Scanner::getStrUserPackages(env), "");
  EXPECT_EQ(companion.userPackageScans(), 2);
  companion.setUserPackages({"com.first"});
  EXPECT_EQ(Scanner::getStrUserPackages(env), "com.first");
  companion.setUserPackages({"com.second"});
  EXPECT_EQ(Scanner::getStrUserPackages(env), "com.first");
  EXPECT_EQ(companion.userPackageScans(), 3);
}

TEST_F(ScannerJvm, DisabledOrWithoutEnvironmentScansNothing) {
  companion.setDependencies({"a.jar"});
  companion.setUserPackages({"com.app"});
  EXPECT_TRUE(Scanner::scan4Dependencies(nullptr).empty());
  EXPECT_TRUE(Scanner::scan4userPackages(nullptr).empty());
  EXPECT_EQ(Scanner::getStrUserPackages(nullptr), "");

  Scanner::enabled = false;
  EXPECT_TRUE(Scanner::scan4Dependencies(env).empty());
  EXPECT_TRUE(Scanner::scan4userPackages(env).empty());
  EXPECT_EQ(Scanner::getStrUserPackages(env), "");
  EXPECT_EQ(companion.dependencyScans(), 0);
  EXPECT_EQ(companion.userPackageScans(), 0);

  // init enables it again (once found, a later init looks nothing up).
  Scanner::init(zra_test::jvmti(), env);
  EXPECT_TRUE(Scanner::enabled);
  Scanner::init(zra_test::jvmti(), env);
  EXPECT_TRUE(Scanner::enabled);
  EXPECT_EQ(Scanner::scan4Dependencies(env), Artifacts({"a.jar"}));
}

// Run in a JVM whose class path lacks the companion (ctest entry
// jvm.NoCompanion.Scanner); skipped where the class is there.
TEST(ScannerNoCompanion, StaysDisabledAndLeavesNoExceptionPending) {
  JNIEnv* env = zra_test::env();
  jclass present = env->FindClass(Scanner::SCANNER_CLASS);
  exceptionCleared(env);
  if (present != nullptr) {
    env->DeleteLocalRef(present);
    GTEST_SKIP() << "the companion class is on this JVM's class path";
  }

  Scanner::init(zra_test::jvmti(), env);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_FALSE(Scanner::enabled);
  // A first init that did not find the class is repeated by the next one.
  Scanner::init(zra_test::jvmti(), env);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_FALSE(Scanner::enabled);
  EXPECT_TRUE(Scanner::scan4Dependencies(env).empty());
  EXPECT_EQ(Scanner::getStrUserPackages(env), "");

  // Even told it is enabled, a scan whose class lookup fails clears the
  // NoClassDefFoundError before returning.
  Scanner::enabled = true;
  EXPECT_TRUE(Scanner::scan4Dependencies(env).empty());
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_TRUE(Scanner::scan4userPackages(env).empty());
  EXPECT_FALSE(env->ExceptionCheck());
  Scanner::enabled = false;
}
