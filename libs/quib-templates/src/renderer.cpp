// The renderer's steps and their depth rules. Each step is its own coroutine, so its state lives
// in its own heap frame and nesting does not grow the thread's stack; the depth limit bounds the
// nesting all the same.
#include "quib/templates/renderer.hpp"

#include <spdlog/spdlog.h>

#include "quib/templates/log.hpp"
#include "quib/templates/parser.hpp"

namespace quib::templates {
namespace {

using Text = std::expected<std::string, TemplateError>;

struct Context {
  const VariableMap& vars;
  TemplateCallback& callback;
  RenderErrorPolicy policy;  // by value: a coroutine may outlive the caller's temporary
};

Text render_or_empty(RenderErrorPolicy policy, Text outcome) {
  if (outcome || policy != RenderErrorPolicy::empty) return outcome;
  renderer_log().warn("Error rendering string: {}", outcome.error().message());
  return std::string{};
}

RenderResult<std::string> render_template_at_depth(std::string text, const Context& ctx,
                                                   unsigned depth);

RenderResult<std::string> render_value(Val value, const Context& ctx, unsigned depth) {
  if (depth > kMaxRenderDepth) {
    co_return render_or_empty(ctx.policy, std::unexpected(TemplateError::render_stack_exceeded()));
  }
  if (auto* str = std::get_if<ValStr>(&value)) {
    co_return co_await render_template_at_depth(std::move(str->text), ctx, depth);
  }
  if (auto* var = std::get_if<ValVar>(&value)) {
    const auto found = ctx.vars.find(var->name);
    if (found == ctx.vars.end()) {
      co_return std::unexpected(TemplateError::variable_not_found(std::move(var->name)));
    }
    co_return co_await render_template_at_depth(found->second, ctx, depth);
  }
  if (auto* boolean = std::get_if<ValBool>(&value)) {
    co_return std::string(boolean->value ? "true" : "false");
  }
  if (std::holds_alternative<ValNull>(value)) co_return std::string{};

  auto& fn = std::get<ValFn>(value);
  FunctionArgs args;
  for (FnArg& arg : fn.args) {
    Json rendered;
    if (std::holds_alternative<ValNull>(arg.value)) {
      rendered = nullptr;
    } else if (auto* boolean = std::get_if<ValBool>(&arg.value)) {
      rendered = boolean->value;
    } else {
      auto text = co_await render_value(std::move(arg.value), ctx, depth + 1);
      if (!text) co_return text;
      rendered = std::move(*text);
    }
    args.insert_or_assign(std::move(arg.name), std::move(rendered));
  }
  // A function's text is taken as it is, never rendered again: it comes from outside the
  // template (a response, a decrypted secret, a plugin), and tags in it must not run.
  co_return co_await ctx.callback.run(std::move(fn.name), std::move(args));
}

RenderResult<std::string> render_tokens(Tokens tokens, const Context& ctx, unsigned depth) {
  const unsigned d = depth + 1;
  if (d > kMaxRenderDepth) {
    co_return render_or_empty(ctx.policy, std::unexpected(TemplateError::render_stack_exceeded()));
  }
  std::string out;
  for (Token& token : tokens.tokens) {
    if (auto* raw = std::get_if<TokenRaw>(&token)) {
      out += raw->text;
    } else if (auto* tag = std::get_if<TokenTag>(&token)) {
      auto text = render_or_empty(ctx.policy, co_await render_value(std::move(tag->val), ctx, d));
      if (!text) co_return text;
      out += *text;
    }
  }
  co_return out;
}

RenderResult<std::string> render_template_at_depth(std::string text, const Context& ctx,
                                                   unsigned depth) {
  // Without a tag's opener the text renders as itself (its bytes pass the parse unchanged, even
  // those that are not UTF-8): a large message is not decoded, parsed and copied again.
  if (depth + 2 <= kMaxRenderDepth && text.find("${[") == std::string::npos) co_return text;
  auto tokens = parse_template(text);
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  co_return co_await render_tokens(std::move(*tokens), ctx, depth + 1);
}

RenderResult<Json> render_json(Json value, const Context& ctx) {
  if (value.is_string()) {
    auto text = co_await render_template_at_depth(value.get<std::string>(), ctx, 1);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return Json(std::move(*text));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (Json& element : value) {
      auto rendered = co_await render_json(std::move(element), ctx);
      if (!rendered) co_return rendered;
      out.push_back(std::move(*rendered));
    }
    co_return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Members in key order; two keys rendering alike leave the later member's value.
    for (auto& [key, member] : value.items()) {
      auto rendered_key = co_await render_template_at_depth(key, ctx, 1);
      if (!rendered_key) co_return std::unexpected(std::move(rendered_key.error()));
      auto rendered = co_await render_json(std::move(member), ctx);
      if (!rendered) co_return rendered;
      out[std::move(*rendered_key)] = std::move(*rendered);
    }
    co_return out;
  }
  co_return value;
}

}  // namespace

RenderResult<std::string> render_template(std::string text, const VariableMap& vars,
                                          TemplateCallback& callback,
                                          RenderErrorPolicy policy) {
  const Context ctx{vars, callback, policy};
  co_return co_await render_template_at_depth(std::move(text), ctx, 1);
}

RenderResult<Json> render_json_value(Json value, const VariableMap& vars,
                                     TemplateCallback& callback, RenderErrorPolicy policy) {
  const Context ctx{vars, callback, policy};
  co_return co_await render_json(std::move(value), ctx);
}

}  // namespace quib::templates
