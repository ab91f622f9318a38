/*
 * Keeps the tokens in force in a thread-local list that scopes extend or replace and then restore.
 * Since the list belongs to one thread, a scope must end on the thread that made it, and nested
 * scopes in reverse order.
 */
#include "speech/Shared/TaskCancellation.h"

namespace kelvane {

namespace {

std::vector<TaskCancellation::Token>& tokens() {
    thread_local std::vector<TaskCancellation::Token> current;
    return current;
}

} // namespace

bool TaskCancellation::isCancelled() {
    for (const Token& token : tokens()) {
        if (token.isCancelled()) return true;
    }
    return false;
}

void TaskCancellation::check() {
    if (isCancelled()) throw CancellationError();
}

std::vector<TaskCancellation::Token> TaskCancellation::current() { return tokens(); }

// The old list is copied before the push, so restoring it drops the new token.
TaskCancellation::Scope::Scope(Token token) : saved_(tokens()) { tokens().push_back(std::move(token)); }

TaskCancellation::Scope::Scope(std::vector<Token> list) : saved_(tokens()) { tokens() = std::move(list); }

TaskCancellation::Scope::~Scope() { tokens() = std::move(saved_); }

} // namespace kelvane
