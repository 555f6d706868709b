/*
 * Checks an object wrapper around an agent protobuf message from three sides: what its readers
 * return for a filled and for an empty message, which writers reach the message, and whether a
 * deep copy is detached from it. The wrapper works on the very message it is given, so the writer
 * and copy tests keep their own pointer to that message and look for effects there.
 */
#include "bootstrapper/cluster/agent_object.h"

#include <gtest/gtest.h>

namespace zorn::bootstrapper::cluster {
namespace {

std::shared_ptr<AgentObject::Message> SampleAgent() {
  auto a = std::make_shared<AgentObject::Message>();
  a->mutable_full_name()->set_supervisor_namespace("ns");
  a->mutable_full_name()->set_name("c1");
  a->mutable_meta()->set_uid("uid-1");
  a->mutable_meta()->set_resource_version("42");
  (*a->mutable_meta()->mutable_labels())["team"] = "blue";
  return a;
}

TEST(AgentObjectTest, ReadersMapTheWireFields) {
  AgentObject obj(SampleAgent());
  EXPECT_EQ(obj.GetObjectKind().String(), "yarrow.agent.v1alpha1.agent/v1alpha1, Kind=Agent");
  // The namespace is composed from both name parts, "ns" and "c1", behind the prefix "rid:ag:".
  // With both parts unset just the separators remain, "rid:ag::", as the empty message below
  // shows.
  EXPECT_EQ(obj.GetNamespace(), "rid:ag:ns:c1");
  EXPECT_EQ(obj.GetName(), "c1");
  EXPECT_EQ(obj.GetUID(), "uid-1");
  EXPECT_EQ(obj.GetResourceVersion(), "42");
  EXPECT_EQ(obj.GetLabels(), (std::map<std::string, std::string>{{"team", "blue"}}));
  EXPECT_FALSE(obj.GetAnnotations().has_value());
  EXPECT_EQ(obj.GetGenerateName(), "");
  EXPECT_EQ(obj.GetSelfLink(), "");
  EXPECT_EQ(obj.GetGeneration(), 0);
  EXPECT_EQ(obj.GetCreationTimestamp(), "");
  EXPECT_FALSE(obj.GetDeletionTimestamp().has_value());
  EXPECT_FALSE(obj.GetFinalizers().has_value());
  EXPECT_FALSE(obj.GetOwnerReferences().has_value());

  AgentObject empty(std::make_shared<AgentObject::Message>());
  EXPECT_EQ(empty.GetNamespace(), "rid:ag::");
  EXPECT_EQ(empty.GetUID(), "");
}

TEST(AgentObjectTest, WritersChangeOnlyLabelsAndAnnotations) {
  auto msg = std::make_shared<AgentObject::Message>();
  AgentObject obj(msg);
  ASSERT_TRUE(obj.SetAnnotations(std::map<std::string, std::string>{{"a", "1"}}).ok());
  EXPECT_TRUE(msg->has_meta());
  EXPECT_EQ(msg->meta().annotations().at("a"), "1");
  // nullopt empties the map instead of leaving the earlier entry "a" in place.
  ASSERT_TRUE(obj.SetAnnotations(std::nullopt).ok());
  EXPECT_TRUE(msg->meta().annotations().empty());

  std::map<std::string, std::string> labels{{"x", "y"}};
  ASSERT_TRUE(obj.SetLabels(labels).ok());
  // A later change to the caller's map must not show in the message, which holds its own copy.
  labels["x"] = "changed";
  EXPECT_EQ(msg->meta().labels().at("x"), "y");

  // This setter reports success yet stores nothing, unlike the setters in the loop below, which
  // return an error.
  ASSERT_TRUE(obj.SetResourceVersion("99").ok());
  EXPECT_EQ(msg->meta().resource_version(), "");
  for (const auto& st : {obj.SetNamespace("n"), obj.SetName("n"), obj.SetGenerateName("g"), obj.SetUID("u"),
                         obj.SetGroupVersionKind({"g", "v", "K"})}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "not implemented");
  }
}

TEST(AgentObjectTest, DeepCopyIsAFullClone) {
  auto msg = SampleAgent();
  AgentObject obj(msg);
  auto copy = obj.DeepCopyObject();
  auto* agent_copy = dynamic_cast<AgentObject*>(copy.get());
  ASSERT_NE(agent_copy, nullptr);
  EXPECT_NE(agent_copy->message().get(), msg.get());
  EXPECT_EQ(agent_copy->message()->SerializeAsString(), msg->SerializeAsString());
  // Clearing the labels through the copy would also empty the source if the two shared one
  // message.
  ASSERT_TRUE(copy->SetLabels(std::nullopt).ok());
  EXPECT_EQ(msg->meta().labels().size(), 1u);

  kube::Scheme s;
  ASSERT_TRUE(AddAgentObjectToScheme(s).ok());
  // Registering the type a second time must succeed as well.
  ASSERT_TRUE(AddAgentObjectToScheme(s).ok());
  EXPECT_TRUE(s.Recognizes({"yarrow.agent.v1alpha1.agent", "v1alpha1", "Agent"}));
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
