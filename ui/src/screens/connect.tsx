import { ScreenHeading } from './placeholder';

export function ConnectScreen() {
  return (
    <div class="screen" data-screen="connect">
      <ScreenHeading title="navProxy" />
    </div>
  );
}
