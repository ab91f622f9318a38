import "./prompt.css";

/** The prompt window's page (a skeleton until its page is built). */
export function PromptPage() {
  return <div className="prompt-page">Meeting title</div>;
}
