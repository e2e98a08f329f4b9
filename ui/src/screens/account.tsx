import { ScreenHeading } from './placeholder';

export function AccountScreen() {
  return (
    <div class="screen" data-screen="account">
      <ScreenHeading title="account" />
    </div>
  );
}
