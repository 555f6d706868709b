// Where an object the cluster holds differs from the manifest's: what the manifest sets, compared by
// meaning as the API server normalises it, and the words for a report line.
#include "diagnose/object_diff.h"

#include <gtest/gtest.h>

namespace zorn::diagnose {
namespace {

using nlohmann::json;

// Each case parses two JSON documents and lists the paths at which the second fails to give what
// the first asks for. The comparison runs one way: a key or trailing list item found only in the
// held object gives no path, so finalizers ["x"] against ["x", "y"] count as the same. An empty
// list of paths means no difference. A whole document of the wrong type gives the single path ".",
// while an empty wanted object against null gives none.
TEST(DifferingFieldsTest, WhatTheManifestSetsAgainstWhatTheClusterHolds) {
  struct Case {
    std::string name;
    // The manifest's side. Its apiVersion, status and server-set metadata such as uid and
    // generation are skipped even when written here. A wanted null asks for nothing, whatever is
    // held. A wanted false, 0, "", [] or {} matches a field that is absent or null. Against a held
    // value, false, 0 and "" do differ, as replicas 0 against 1 shows, while [] and {} accept a
    // filled value of their own type.
    std::string wanted;
    // The cluster's side. For a Secret, the wanted stringData is compared with the decoded bytes
    // of this side's data, and a key in both wanted maps is judged by stringData: "b" gives no
    // data.b although its two data texts differ. Held text that is no base64 counts as a
    // difference. For another kind stringData is an ordinary field, so a ConfigMap without it
    // gives the one path "stringData".
    std::string held;
    // The order matters, because the vectors are compared element by element. nlohmann::json keeps
    // object keys sorted, so "a b" comes before "app.kubernetes.io/name": a space sorts below "p".
    // A path stops at the first field that is not held, giving metadata.labels and not one path
    // for each label. Keys with characters such as dots, slashes, spaces or quotes are written in
    // brackets and quotes, while ok_key-1 stays bare.
    std::vector<std::string> paths;
  };
  // Quantities are equal by amount only below keys such as limits, requests, hard, max and
  // capacity. There "500m" equals "0.5" and "1Gi" equals "1073741824", but "1G" is 1000000000 and
  // differs from "1Gi". The same texts under data or labels are plain strings and differ. Text
  // that is no quantity is compared as written, so "ten" is not "Ten". Plain numbers compare by
  // value, 1 with 1.0, but the number 80 never equals the string "80".
  const Case cases[] = {
      {"SameWithWhatTheServerAdds",
       R"({"apiVersion": "apps/v1", "kind": "Deployment",
           "metadata": {"name": "agent", "namespace": "zorn-system", "labels": {"app": "agent"}},
           "spec": {"replicas": 1, "template": {"spec": {"containers": [{"name": "agent", "image": "zorn/agent:1"}]}}}})",
       R"({"apiVersion": "apps/v1", "kind": "Deployment",
           "metadata": {"name": "agent", "namespace": "zorn-system", "labels": {"app": "agent"}, "uid": "u",
                        "resourceVersion": "12", "annotations": {"deployment.kubernetes.io/revision": "1"}},
           "spec": {"replicas": 1, "strategy": {"type": "RollingUpdate"},
                    "template": {"spec": {"containers": [{"name": "agent", "image": "zorn/agent:1",
                                                          "imagePullPolicy": "IfNotPresent"}],
                                          "restartPolicy": "Always"}}},
           "status": {"replicas": 1}})",
       {}},
      {"ServerSetFieldsNotCompared",
       R"({"apiVersion": "apps/v1beta1", "kind": "Deployment", "status": {"replicas": 3},
           "metadata": {"name": "a", "uid": "u1", "resourceVersion": "7", "creationTimestamp": "2020-01-01T00:00:00Z",
                        "generation": 1, "managedFields": [{"manager": "kubectl"}], "selfLink": "/x"}})",
       R"({"apiVersion": "apps/v1", "kind": "Deployment", "status": {"replicas": 1},
           "metadata": {"name": "a", "uid": "u2", "resourceVersion": "9", "creationTimestamp": "2024-05-01T00:00:00Z",
                        "generation": 4, "managedFields": []}})",
       {}},
      {"ChangedLeavesInKeyOrder",
       R"({"kind": "Deployment", "metadata": {"labels": {"app": "agent", "tier": "x"}}, "data": {"mode": "attach"},
           "spec": {"template": {"spec": {"containers": [{"name": "agent", "image": "zorn/agent:2"}]}}}})",
       R"({"kind": "Deployment", "metadata": {"labels": {"app": "other", "tier": "x"}}, "data": {"mode": "detach"},
           "spec": {"template": {"spec": {"containers": [{"name": "agent", "image": "zorn/agent:1"}]}}}})",
       {"data.mode", "metadata.labels.app", "spec.template.spec.containers[0].image"}},
      {"KeysOtherThanIdentifiersQuoted",
       R"({"metadata": {"labels": {"app.kubernetes.io/name": "agent", "a b": "x", "say\"hi": "y", "ok_key-1": "z"}}})",
       R"({"metadata": {"labels": {"app.kubernetes.io/name": "other", "a b": "-", "say\"hi": "-", "ok_key-1": "-"}}})",
       {R"(metadata.labels["a b"])", R"(metadata.labels["app.kubernetes.io/name"])", "metadata.labels.ok_key-1",
        R"(metadata.labels["say\"hi"])"}},
      {"FieldNotHeldIsOnePath",
       R"({"metadata": {"name": "a", "labels": {"a": "1", "b": "2"}},
           "spec": {"template": {"spec": {"securityContext": {"runAsNonRoot": true, "runAsUser": 1000}}}}})",
       R"({"metadata": {"name": "a"}, "spec": {"template": {"spec": {}}}})",
       {"metadata.labels", "spec.template.spec.securityContext"}},
      {"NumbersByValue",
       R"({"spec": {"replicas": 1, "ratio": 0.5, "port": 8080}})",
       R"({"spec": {"replicas": 1.0, "ratio": 0.5, "port": 8081}})",
       {"spec.port"}},
      {"QuantitiesByValue",
       R"({"spec": {"containers": [{"resources": {"limits": {"cpu": "500m", "memory": "1Gi"},
                                                  "requests": {"cpu": 2, "memory": "1G"}}}]}})",
       R"({"spec": {"containers": [{"resources": {"limits": {"cpu": "0.5", "memory": "1073741824"},
                                                  "requests": {"cpu": "2", "memory": "1Gi"}}}]}})",
       {"spec.containers[0].resources.requests.memory"}},
      {"QuantitiesBelowAListAndInQuotas",
       R"({"spec": {"limits": [{"max": {"cpu": "1"}, "type": "Container"}], "hard": {"pods": 10, "cpu": 0.5},
                    "capacity": {"storage": "1Gi"}}})",
       R"({"spec": {"limits": [{"max": {"cpu": "1000m"}, "type": "Container"}], "hard": {"pods": "10", "cpu": "500m"},
                    "capacity": {"storage": "1024Mi"}}})",
       {}},
      {"QuantitiesOnlyBelowTheirKeys",
       R"({"data": {"cpu": "500m"}, "metadata": {"labels": {"storage": "1Gi"}},
           "spec": {"resources": "1", "hard": {"pods": "ten"}}})",
       R"({"data": {"cpu": "0.5"}, "metadata": {"labels": {"storage": "1024Mi"}},
           "spec": {"resources": "1.0", "hard": {"pods": "Ten"}}})",
       {"data.cpu", "metadata.labels.storage", "spec.hard.pods", "spec.resources"}},
      {"SecretStringDataAgainstDecodedData",
       R"({"kind": "Secret", "stringData": {"user": "admin", "pass": "x", "token": "t", "tls.crt": "c"}})",
       R"({"kind": "Secret", "type": "Opaque", "data": {"user": "YWRtaW4=", "pass": "eQ==", "tls.crt": "no base64!"}})",
       {"stringData.pass", R"(stringData["tls.crt"])", "stringData.token"}},
      {"SecretDataByBytesStringDataFirst",
       R"({"kind": "Secret", "data": {"a": "YWJj\n", "b": "b2xk", "c": "YWJj"}, "stringData": {"b": "new"}})",
       R"({"kind": "Secret", "data": {"a": "YWJj", "b": "bmV3", "c": "YWJk"}})",
       {"data.c"}},
      {"ConfigMapBinaryDataByBytes",
       R"({"kind": "ConfigMap", "binaryData": {"a": "YW\nJj", "b": "YWJj"}})",
       R"({"kind": "ConfigMap", "binaryData": {"a": "YWJj", "b": "YWJk"}})",
       {"binaryData.b"}},
      {"StringDataOfAnotherKindAsWritten",
       R"({"kind": "ConfigMap", "data": {"k": "YWJj"}, "stringData": {"a": "x"}})",
       R"({"kind": "ConfigMap", "data": {"k": "abc", "a": "eA=="}})",
       {"data.k", "stringData"}},
      {"EmptyValuesMatchFieldsNotHeld",
       R"({"metadata": {"annotations": {}, "labels": null},
           "spec": {"tolerations": [], "hostNetwork": false, "priority": 0, "hostname": "", "replicas": null,
                    "securityContext": {"capabilities": {}, "sysctls": []}}})",
       R"({"metadata": {}, "spec": {"replicas": 3, "hostname": null}})",
       {}},
      {"EmptyValuesAgainstHeldValues",
       R"({"spec": {"hostNetwork": false, "replicas": 0, "hostname": "", "tolerations": [], "selector": {},
                    "paused": null}})",
       R"({"spec": {"hostNetwork": true, "replicas": 1, "hostname": "h", "tolerations": [{"key": "k"}],
                    "selector": {"a": "b"}, "paused": true}})",
       {"spec.hostNetwork", "spec.hostname", "spec.replicas"}},
      {"ListsItemByItem",
       R"({"spec": {"ports": [{"port": 80}, {"port": 443}], "args": ["a", "b", "c"], "command": ["run", "--v=2"],
                    "finalizers": ["x"]}})",
       R"({"spec": {"ports": [{"port": 80, "protocol": "TCP"}], "args": ["a"], "command": ["run", "--v=3"],
                    "finalizers": ["x", "y"]}})",
       {"spec.args[1]", "spec.command[1]", "spec.ports[1]"}},
      {"TypesThatDiffer",
       R"({"spec": {"template": {"spec": {}}, "image": "a", "args": ["x"], "port": "80", "paused": true,
                    "selector": {}}})",
       R"({"spec": {"template": "x", "image": {"name": "a"}, "args": "x", "port": 80, "paused": 1,
                    "selector": []}})",
       {"spec.args", "spec.image", "spec.paused", "spec.port", "spec.selector", "spec.template"}},
      {"WantedNoObject", R"("agent")", R"({"kind": "Secret"})", {"."}},
      {"HeldNoObject", R"({"kind": "Secret", "metadata": {"name": "s"}})", "[1]", {"."}},
      {"NothingHeld", R"({"metadata": {"name": "s"}})", "null", {"."}},
      {"NothingWantedNothingHeld", "{}", "null", {}},
      {"MalformedSecret",
       R"({"kind": "Secret", "metadata": "s", "data": 7, "stringData": {"n": 5, "s": "x", "e": ""}})",
       R"({"kind": "Secret", "metadata": {"name": "s"}, "data": {"n": "NQ==", "s": 5}})",
       {"data", "metadata", "stringData.n", "stringData.s"}},
      {"SecretStringDataNoObject",
       R"({"kind": "Secret", "stringData": "x"})",
       R"({"kind": "Secret", "data": {"a": "eA=="}})",
       {"stringData"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // json::parse throws on malformed text, so a typing error in a case ends the test with an
    // exception instead of passing as a difference.
    EXPECT_EQ(DifferingFields(json::parse(c.wanted), json::parse(c.held)), c.paths);
  }
}

// Both arguments are equal, so a comparison without a depth limit would return no path, or exhaust
// the stack on the way. The expected result shows that reaching the limit is reported as a
// difference and not taken for equality.
TEST(DifferingFieldsTest, NestingTooDeepIsOneDifferenceWhereTheComparisonStops) {
  // 100000 lists each holding the next, built without recursion as a parser builds them.
  auto deep = [] {
    json root = json::array();
    json* item = &root;
    // emplace_back returns a reference to the new inner list, and item moves down to it. Each list
    // receives one element, so no later append can move a list that item points to.
    for (int i = 0; i < 100000; ++i) item = &item->emplace_back(json::array());
    return root;
  };
  std::string path;
  // One index for each level entered: the path names the item 257 levels down. A path that begins
  // with a list index has no leading dot.
  for (int i = 0; i < 257; ++i) path += "[0]";
  EXPECT_EQ(DifferingFields(deep(), deep()), std::vector<std::string>{path});
}

// The sixth and later paths are only counted. Seven paths print a to e and then "and 2 more", from
// 7 - 5 = 2, while exactly five print no such ending.
TEST(DescribeDifferenceTest, NamesAtMostFivePaths) {
  struct Case {
    std::vector<std::string> paths;
    std::string words;
  };
  const Case cases[] = {
      {{}, "the same"},
      {{"data.mode"}, "differs in: data.mode"},
      {{"a", "b", "c", "d", "e"}, "differs in: a, b, c, d, e"},
      {{"a", "b", "c", "d", "e", "f", "g"}, "differs in: a, b, c, d, e and 2 more"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeDifference(c.paths), c.words);
  }
}

}  // namespace
}  // namespace zorn::diagnose
