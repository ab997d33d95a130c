// The llama.cpp engine on the real libraries and the generated GGUF models.
#include "engine/llama/llama_engine.hpp"

#include <gtest/gtest.h>

#include "llama_test_support.hpp"

namespace quil::engine {
namespace {

records::ModelSpec chat_spec(std::string file = "chat.gguf") {
    records::ModelSpec spec;
    spec.key = "chat@1";
    spec.dir = llama_test::models_dir();
    spec.task_type = "chat";
    spec.files = {"tokenizer.json", std::move(file)};
    return spec;
}

TEST(LlamaExplore, Answers) {
    llama_test::trace_file();
    select_llama_runtime({"none", llama_test::runtime_dir()});
    set_runtime_capture(true);
    auto engine = load_llama_model(chat_spec(), false, 1);
    trace_runtime_line();
    ASSERT_TRUE(engine) << engine.error().chain_text();
    for (const char* text : {"Hello there", "What is the capital of France?", "Summarise this text please", "a", "one two three four", "The weather is nice today."}) {
        for (const char* use : {"", "translate", "summary", "tool_decisions"}) {
            TextInput in;
            in.text = text;
            in.usecase = use;
            auto out = (*engine)->run_with_usage(in, nullptr);
            ASSERT_TRUE(out) << out.error().message;
            std::cout << use << " | " << text << " -> " << out->output.get("text")->as_string()->c_str() << " [" << *out->input_tokens << "," << *out->output_tokens << "]\n";
        }
    }
}

}  // namespace
}  // namespace quil::engine
