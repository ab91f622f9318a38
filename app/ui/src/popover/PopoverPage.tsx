import "./popover.css";

/** The popover window's page (a skeleton until its page is built). */
export function PopoverPage() {
  return <div className="popover-page">Tolvek</div>;
}
