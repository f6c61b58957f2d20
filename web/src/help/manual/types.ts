/** One page of the user manual: "# " and the page title, then a "## " heading per section. */
export interface ManualPage {
  fileId: string;
  markdown: string;
}
