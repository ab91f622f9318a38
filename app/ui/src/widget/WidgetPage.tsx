import "./widget.css";

/** The widget window's page (a skeleton until its page is built). */
export function WidgetPage() {
  return <div className="widget-page">Recording</div>;
}
